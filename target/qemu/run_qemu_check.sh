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
source "$(dirname "$0")/qemu_run_lib.sh"
qemu_lib_init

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
  qemu_watch "boot $boot" "$OUT/boot$boot.log" "$OUT/boot$boot.txt" "$BOOT_TIMEOUT" \
    "$QEMU" -machine q35,accel=tcg -m 512 -smp 1 \
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=$CODE" \
    -drive "if=pflash,format=raw,unit=1,file=$WORK/vars.fd" \
    -drive "if=virtio,format=raw,file=fat:$WORK/esp,readonly=on" \
    -no-reboot -net none
  grep -qx "# SioConfigDxe harness, boot $boot" "$OUT/boot$boot.txt" ||
    fail "boot $boot: the harness did not report boot $boot (did the variable store persist?)"
  qemu_check_report "boot $boot" "$OUT/boot$boot.txt" "# SioConfigDxe harness, boot $boot"
}

for ((boot = 1; boot <= BOOTS; boot++)); do
  run_boot "$boot"
done
echo "PASS: $BOOTS boots"
