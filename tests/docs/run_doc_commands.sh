#!/usr/bin/env bash
# Runs the commands the documentation shows, as a reader would type them at the repository's root.
#
#   run_doc_commands.sh SOURCE_DIR BUILD_DIR [DOC.md ...]
#
# A fenced block whose opening line is "```sh runnable" is run; any other block is only read. The
# marker may name a path the block needs ("```sh runnable requires=build-fuzz/bin/boot_fuzz"):
# when the repository has nothing there the block is skipped with a note. Each document's blocks
# run in order, each with `bash -euo pipefail`, in a scratch copy of the repository (without its
# build folders) where `build` is the build folder given, so that whatever a command writes
# lands in the scratch copy and is thrown away. Without DOC arguments: README.md and docs/*.md.
# Exit 0 when every block ran and succeeded, 1 when one failed (its document, line, output), 2 for
# bad arguments.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR [DOC.md ...]" >&2
  exit 2
fi
src=$(cd "$1" && pwd) || exit 2
build=$(cd "$2" && pwd) || exit 2
shift 2
docs=("$@")
if [ ${#docs[@]} -eq 0 ]; then
  docs=("$src/README.md" "$src"/docs/*.md)
fi
block_timeout=${DOC_BLOCK_TIMEOUT:-300}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/doc-commands.XXXXXX") || exit 2
trap 'rm -rf "$scratch"' EXIT

# A fresh copy of the repository for one document: its files without build folders or history.
fresh_copy() {
  local dir=$1
  mkdir -p "$dir"
  tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . |
    tar -C "$dir" -xf - || return 1
  ln -s "$build" "$dir/build"
  # Other build folders a block may need (requires=build-fuzz/...) are used where they are.
  local other
  for other in "$src"/build-*; do
    [ -d "$other" ] && ln -s "$other" "$dir/$(basename "$other")"
  done
  return 0
}

failures=0
ran=0
skipped=0
for doc in "${docs[@]}"; do
  [ -f "$doc" ] || { echo "run_doc_commands: no such document: $doc" >&2; exit 2; }
  name=${doc#"$src"/}
  # Blocks as "LINE<TAB>REQUIRES" headers followed by their lines, separated by NUL characters.
  mapfile -d '' blocks < <(awk '
    !inside && /^```sh runnable([ \t].*)?$/ {
      inside = 1; requires = ""; start = NR
      for (i = 3; i <= NF; i++) if ($i ~ /^requires=/) requires = substr($i, 10)
      text = sprintf("%d\t%s\n", NR + 1, requires)
      next
    }
    inside && /^```[ \t]*$/ { inside = 0; printf "%s%c", text, 0; next }
    inside { text = text $0 "\n" }
    END { if (inside) printf "UNCLOSED\t%d\n%c", start, 0 }
  ' "$doc")
  [ ${#blocks[@]} -eq 0 ] && continue
  copy="$scratch/$(echo "$name" | tr '/' '_')"
  if ! fresh_copy "$copy"; then
    echo "run_doc_commands: cannot copy the repository to $copy" >&2
    exit 2
  fi
  for block in "${blocks[@]}"; do
    header=${block%%$'\n'*}
    body=${block#*$'\n'}
    if [ "${header%%$'\t'*}" = "UNCLOSED" ]; then
      echo "FAIL $name:${header#*$'\t'}: this runnable block is never closed" >&2
      failures=$((failures + 1))
      continue
    fi
    line=${header%%$'\t'*}
    requires=${header#*$'\t'}
    if [ -n "$requires" ] && [ ! -e "$src/$requires" ]; then
      echo "skip $name:$line (needs $requires, which this checkout has not built)"
      skipped=$((skipped + 1))
      continue
    fi
    out=$(cd "$copy" && timeout "$block_timeout" bash -euo pipefail -c "$body" 2>&1)
    status=$?
    if [ $status -ne 0 ]; then
      echo "FAIL $name:$line (exit $status):" >&2
      sed 's/^/    | /' <<<"$body" >&2
      echo "  output:" >&2
      tail -n 40 <<<"$out" | sed 's/^/    > /' >&2
      failures=$((failures + 1))
    else
      echo "ok   $name:$line"
      ran=$((ran + 1))
    fi
  done
done
echo "run_doc_commands: $ran blocks ran, $skipped skipped, $failures failed"
[ $failures -eq 0 ]
