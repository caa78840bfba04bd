#!/usr/bin/env bash
# Runs the SioConfigDxe harness under QEMU + OVMF: boots the harness application twice on one
# copy of the variable store and turns its console lines into a pass or a fail.
#
#   run_qemu_check.sh --app SioConfigDxeHarness.efi --driver SioConfigDxe.efi --out LOG_DIR
#                     [--qemu qemu-system-x86_64] [--code OVMF_CODE_4M.fd] [--vars OVMF_VARS_4M.fd]
#                     [--boot-timeout SECONDS]
#
# Each boot must power off by itself, print "# SioConfigDxe harness, boot N" with the right N,
# no "not ok" line, and a final "P passed, 0 failed" with P equal to its "ok" lines. A CPU
# exception ("!!!!" on the console) ends the run at once. The serial logs stay in LOG_DIR
# (boot1.log, boot2.log raw; boot1.txt, boot2.txt without terminal escapes).
set -euo pipefail

QEMU=qemu-system-x86_64
CODE=/usr/share/OVMF/OVMF_CODE_4M.fd
VARS=/usr/share/OVMF/OVMF_VARS_4M.fd
BOOT_TIMEOUT=80
APP=
DRIVER=
OUT=
BOOTS=2

while (($# > 0)); do
  case $1 in
  --app) APP=$2 ;;
  --driver) DRIVER=$2 ;;
  --out) OUT=$2 ;;
  --qemu) QEMU=$2 ;;
  --code) CODE=$2 ;;
  --vars) VARS=$2 ;;
  --boot-timeout) BOOT_TIMEOUT=$2 ;;
  *)
    echo "run_qemu_check: unknown argument $1" >&2
    exit 2
    ;;
  esac
  shift 2
done
for f in "$APP" "$DRIVER" "$CODE" "$VARS"; do
  if [[ -z $f || ! -f $f ]]; then
    echo "run_qemu_check: missing file '${f}' (see --app, --driver, --code, --vars)" >&2
    exit 2
  fi
done
[[ -n $OUT ]] || {
  echo "run_qemu_check: --out is required" >&2
  exit 2
}

mkdir -p "$OUT"
WORK=$(mktemp -d)
QEMU_PID=
cleanup() {
  if [[ -n $QEMU_PID ]] && kill -0 "$QEMU_PID" 2>/dev/null; then
    kill "$QEMU_PID" 2>/dev/null || true
    wait "$QEMU_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A private ESP (read-only to the guest, so parallel runs cannot disturb each other) and a
# private copy of the variable store that both boots share.
mkdir -p "$WORK/esp/EFI/BOOT"
cp "$APP" "$WORK/esp/EFI/BOOT/BOOTX64.EFI"
cp "$DRIVER" "$WORK/esp/EFI/BOOT/SioConfigDxe.efi"
cp "$VARS" "$WORK/vars.fd"
chmod u+w "$WORK/vars.fd"

fail() {
  echo "FAIL: $*"
  exit 1
}

run_boot() {
  local boot=$1
  local log="$OUT/boot$boot.log"
  local text="$OUT/boot$boot.txt"
  : >"$log"
  local started=${EPOCHREALTIME/[.,]/}
  timeout --kill-after=5 "$BOOT_TIMEOUT" "$QEMU" -machine q35,accel=tcg -m 512 -smp 1 \
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=$CODE" \
    -drive "if=pflash,format=raw,unit=1,file=$WORK/vars.fd" \
    -drive "if=virtio,format=raw,file=fat:$WORK/esp,readonly=on" \
    -display none -serial "file:$log" -monitor none -no-reboot -net none &
  QEMU_PID=$!
  while kill -0 "$QEMU_PID" 2>/dev/null; do
    if grep -q '!!!!' "$log"; then
      kill "$QEMU_PID" 2>/dev/null || true
      wait "$QEMU_PID" 2>/dev/null || true
      QEMU_PID=
      sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g' "$log" | tr -d '\r' >"$text"
      tail -n 20 "$text"
      fail "boot $boot: CPU exception in the guest"
    fi
    sleep 0.5
  done
  local rc=0
  wait "$QEMU_PID" || rc=$?
  QEMU_PID=
  sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g' "$log" | tr -d '\r' >"$text"
  local elapsed=$(((${EPOCHREALTIME/[.,]/} - started) / 100000))
  echo "boot $boot: QEMU ran $((elapsed / 10)).$((elapsed % 10)) s, exit status $rc"
  grep -E '^(ok |not ok |# |[0-9]+ passed, )' "$text" || true

  if ((rc == 124 || rc == 137)); then
    fail "boot $boot: no power-off within $BOOT_TIMEOUT s"
  fi
  ((rc == 0)) || fail "boot $boot: QEMU exit status $rc"
  grep -qx "# SioConfigDxe harness, boot $boot" "$text" ||
    fail "boot $boot: the harness did not report boot $boot (did the variable store persist?)"
  local summary
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$text" | tail -n 1) ||
    fail "boot $boot: no summary line"
  local passed=${summary%% passed*}
  local failed=${summary#*, }
  failed=${failed%% failed}
  local oks notoks
  oks=$(grep -c '^ok ' "$text" || true)
  notoks=$(grep -c '^not ok ' "$text" || true)
  ((notoks == 0 && failed == 0)) || fail "boot $boot: $failed check(s) failed"
  ((oks == passed && passed > 0)) ||
    fail "boot $boot: summary says $passed passed but $oks ok lines were printed"
}

for ((boot = 1; boot <= BOOTS; boot++)); do
  run_boot "$boot"
done
echo "PASS: $BOOTS boots"
