#!/usr/bin/env bash
# The cheap half of the continuous-fuzzing build: the folder a service reads, a build script that
# parses, and for every fuzz target its source and a non-empty seed corpus for build.sh to zip.
# (Running build.sh itself rebuilds the host libraries with clang: too slow for every test run.)
#
#   service_layout_check.sh SOURCE_DIR TARGET...
# Exit 0 when all holds, 1 with every problem listed, 2 for bad arguments.
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 SOURCE_DIR TARGET..." >&2
  exit 2
fi
src=$1
shift
problems=()
dir=$src/.clusterfuzzlite
for f in project.yaml Dockerfile build.sh; do
  [ -f "$dir/$f" ] || problems+=(".clusterfuzzlite/$f is missing")
done
[ -x "$dir/build.sh" ] || problems+=(".clusterfuzzlite/build.sh is not executable")
bash -n "$dir/build.sh" 2>/dev/null || problems+=(".clusterfuzzlite/build.sh does not parse")
grep -qx 'language: c++' "$dir/project.yaml" 2>/dev/null ||
  problems+=(".clusterfuzzlite/project.yaml does not say 'language: c++'")
grep -q 'build.sh \$SRC/' "$dir/Dockerfile" 2>/dev/null ||
  problems+=(".clusterfuzzlite/Dockerfile does not copy build.sh to \$SRC/")
for target in "$@"; do
  [ -f "$src/tests/fuzz/${target}_fuzz.cpp" ] || problems+=("target $target: no tests/fuzz/${target}_fuzz.cpp")
  corpus=$src/tests/fuzz/corpus/$target
  if [ -z "$(find "$corpus" -type f 2>/dev/null | head -n 1)" ]; then
    problems+=("target $target: no seed inputs in tests/fuzz/corpus/$target/")
  fi
done
if [ ${#problems[@]} -ne 0 ]; then
  printf 'fuzz service layout: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "fuzz service layout: ${#@} targets, each with a seed corpus; build.sh parses"
