#!/bin/bash -eu
# Builds every fuzz target with the compilers, flags and fuzzing engine that a continuous-fuzzing
# service hands in, and leaves in $OUT what such a service runs and looks for:
#
#   <name>_fuzz                     each target (tests/fuzz/<name>_fuzz.cpp)
#   <name>_fuzz_seed_corpus.zip     tests/fuzz/corpus/<name>/, zipped flat
#   <name>_fuzz.dict                tests/fuzz/<name>.dict, where there is one
#   <name>_fuzz.options             tests/fuzz/<name>.options, where there is one
#   *.so, default_board.fv          what the targets load at run time from their own folder (the
#                                   module images, the primitives library, the default board's
#                                   volume), and the shared libraries from the build machine that
#                                   a bare run-time image may lack
#
# Inputs, from the environment:
#   CC, CXX, CFLAGS, CXXFLAGS   clang and the flags of the chosen sanitizer and coverage
#   LIB_FUZZING_ENGINE          what gives a target its main (e.g. -fsanitize=fuzzer)
#   OUT                         where the results go
#   WORK                        scratch space for the build folder (default: the current folder)
#
# Run from the repository's root (the service's working folder). To try it on a workstation:
#   CC=clang-14 CXX=clang++-14 CFLAGS="-fsanitize=address,fuzzer-no-link" \
#   CXXFLAGS="-fsanitize=address,fuzzer-no-link" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
#   OUT=/tmp/fuzz-out .clusterfuzzlite/build.sh
set -o pipefail

src=$PWD
if [ ! -f "$src/tests/fuzz/CMakeLists.txt" ]; then
  echo "build.sh: run it from the repository's root (no tests/fuzz/CMakeLists.txt in $src)" >&2
  exit 2
fi
: "${CC:?} ${CXX:?} ${LIB_FUZZING_ENGINE:?} ${OUT:?}"
CFLAGS=${CFLAGS:-}
CXXFLAGS=${CXXFLAGS:-}
# The targets link compiled libraries of the distribution (fmt above all), which are built against
# its libstdc++: a -stdlib=libc++ in the service's flags would leave them unresolvable.
CXXFLAGS=${CXXFLAGS//-stdlib=libc++/}
# The service's flags instrument everything for coverage, the host libraries included; the
# ignorelist keeps the feedback to the code under test (tests/fuzz/coverage.ignorelist). Clang
# accepts it only beside coverage instrumentation (a source-coverage build has none).
case " $CFLAGS $CXXFLAGS " in
*-fsanitize-coverage=* | *fuzzer*)
  ignorelist="-fsanitize-coverage-ignorelist=$src/tests/fuzz/coverage.ignorelist"
  CFLAGS="$CFLAGS $ignorelist"
  CXXFLAGS="$CXXFLAGS $ignorelist"
  ;;
esac
build=${WORK:-$src}/build-fuzz-service
mkdir -p "$OUT"

# The service's flags already carry the sanitizer and the coverage instrumentation, so the
# project adds no coverage of its own (BOARDFW_FUZZ_COVERAGE empty) and links the service's engine.
# Relative run paths: the targets find the primitives library beside themselves wherever $OUT is.
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DBOARDFW_SANITIZE=OFF -DBOARDFW_FUZZ=ON \
  -DBOARDFW_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DBOARDFW_FUZZ_COVERAGE= \
  -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON
cmake --build "$build" --target fuzz_targets

bin=$build/bin
targets=()
for exe in "$bin"/*_fuzz; do
  [ -x "$exe" ] && targets+=("$(basename "$exe")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "build.sh: the build made no *_fuzz program in $bin" >&2
  exit 1
fi

for target in "${targets[@]}"; do
  name=${target%_fuzz}
  cp "$bin/$target" "$OUT/"
  corpus=$src/tests/fuzz/corpus/$name
  if [ -d "$corpus" ]; then
    rm -f "$OUT/${target}_seed_corpus.zip"
    (cd "$corpus" && zip -q -r "$OUT/${target}_seed_corpus.zip" .)
  fi
  for kind in dict options; do
    if [ -f "$src/tests/fuzz/$name.$kind" ]; then
      cp "$src/tests/fuzz/$name.$kind" "$OUT/$target.$kind"
    fi
  done
done

# What the boot targets load from their own folder.
cp "$bin"/*.so "$OUT/"
if compgen -G "$bin/*.fv" >/dev/null; then
  cp "$bin"/*.fv "$OUT/"
fi

# Shared libraries the targets need beyond the C and C++ run-times (fmt, nettle, ...): a run-time
# image has only the base system, so they go beside the targets, where the relative run path finds
# them. Their own needs are base libraries only. (The CPU emulator and the instruction decoder are
# loaded only by the image engine, which no target runs.)
base='^(linux-vdso|ld-linux|libc|libm|libdl|librt|libpthread|libresolv|libutil|libstdc\+\+|libgcc_s)\.'
for f in "${targets[@]/#/$OUT/}" "$OUT"/*.so; do
  ldd "$f" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'
done | sort -u | while read -r lib; do
  name=$(basename "$lib")
  if [[ ! $name =~ $base ]] && [ ! -e "$OUT/$name" ]; then
    cp -L "$lib" "$OUT/$name"
  fi
done

echo "build.sh: ${targets[*]} in $OUT"
