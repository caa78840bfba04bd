#!/usr/bin/env bash
# Compiles every firmware header on its own, all of them together, and the target-only sources,
# for the IA32 and x64 target ABIs (clang, freestanding, -nostdinc) and for the host (g++).
# The target objects are disassembled to prove that the byte routines and the processor
# primitives call nothing (a memset that calls memset recurses until the stack is gone).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CLANG=${CLANG:-clang++-14}
GXX=${GXX:-g++}
OBJDUMP=${OBJDUMP:-llvm-objdump-14}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

WARN=(-Wall -Wextra -Werror)
FREESTANDING=(-ffreestanding -nostdinc -fno-builtin -fno-exceptions -fno-rtti -fshort-wchar
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -std=c++20 "${WARN[@]}" -I"$ROOT")
X64=("$CLANG" --target=x86_64-unknown-windows "${FREESTANDING[@]}")
IA32=("$CLANG" --target=i686-unknown-windows "${FREESTANDING[@]}" -mgeneral-regs-only)
HOST=("$GXX" -std=c++20 "${WARN[@]}" -I"$ROOT")

failures=0
run() {
  local label=$1
  shift
  if ! "$@" 2>"$WORK/err"; then
    echo "FAIL: $label" >&2
    cat "$WORK/err" >&2
    failures=$((failures + 1))
  fi
}

mapfile -t HEADERS < <(cd "$ROOT" && find firmware -name '*.h' | sort)
ALL="$WORK/all_headers.cpp"
: >"$ALL"
n=0
for header in "${HEADERS[@]}"; do
  tu="$WORK/header_$n.cpp"
  printf '#include "%s"\n#include "%s"\n' "$header" "$header" >"$tu" # also proves include guards
  printf '#include "%s"\n' "$header" >>"$ALL"
  run "x64 $header" "${X64[@]}" -fsyntax-only "$tu"
  run "ia32 $header" "${IA32[@]}" -fsyntax-only "$tu"
  run "host $header" "${HOST[@]}" -fsyntax-only "$tu"
  n=$((n + 1))
done
run "x64 all headers" "${X64[@]}" -fsyntax-only "$ALL"
run "ia32 all headers" "${IA32[@]}" -fsyntax-only "$ALL"
run "x64 all headers, FW_FREESTANDING_TARGET" "${X64[@]}" -DFW_FREESTANDING_TARGET -fsyntax-only "$ALL"
run "host all headers" "${HOST[@]}" -fsyntax-only "$ALL"

SOURCES=(firmware/arch/x86/cpu_primitives.cpp firmware/runtime/mem_runtime.cpp)
for src in "${SOURCES[@]}"; do
  base=$(basename "$src" .cpp)
  for opt in -Os -O2; do
    for arch in x64 ia32; do
      obj="$WORK/$base.$arch$opt.obj"
      if [[ $arch == x64 ]]; then cc=("${X64[@]}"); else cc=("${IA32[@]}"); fi
      run "$arch $opt $src" "${cc[@]}" "$opt" -ffunction-sections -fdata-sections \
        -c "$ROOT/$src" -o "$obj"
      # No call instruction, no branch relocation to a routine of these files (a tail call to
      # memset would show only as a REL32 against memset) and nothing left undefined.
      if [[ -f $obj ]]; then
        if "$OBJDUMP" -dr "$obj" | grep -Eq '\scall[lq]?\s|_REL32\s+_?(mem|Port|Mmio|Cpu)'; then
          echo "FAIL: $arch $opt $src calls out of its own code:" >&2
          "$OBJDUMP" -dr "$obj" | grep -E '\scall[lq]?\s|_REL32' >&2
          failures=$((failures + 1))
        fi
        if "${NM:-llvm-nm-14}" --undefined-only "$obj" | grep -q .; then
          echo "FAIL: $arch $opt $src needs outside symbols:" >&2
          "${NM:-llvm-nm-14}" --undefined-only "$obj" >&2
          failures=$((failures + 1))
        fi
      fi
    done
  done
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "firmware headers and target sources: all checks passed (${#HEADERS[@]} headers)"
