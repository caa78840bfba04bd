#!/usr/bin/env bash
# Runs the BoardPciPolicyDxe harness under QEMU + OVMF in one of its runs and turns its console
# lines into a pass or a fail.
#
#   run_policy_qemu_check.sh --run smm|plain|presence --efi-dir DIR --out LOG_DIR
#                            [--qemu qemu-system-x86_64] [--code OVMF_CODE_4M.fd]
#                            [--smm-code OVMF_CODE_4M.secboot.fd] [--vars OVMF_VARS_4M.fd]
#                            [--boot-timeout SECONDS]
#
# DIR holds BoardPciPolicyHarness.efi, BoardPciPolicyDxe.efi and BoardPciPolicyDxeRuntimeData.efi.
# The runs:
#   smm       firmware with SMM (secure pflash), bridges and an Ethernet-class function with an
#             unlisted ID behind them;
#   plain     firmware without SMM, a battery-backed CMOS at 0x72 and an e1000e on a root port;
#   presence  as plain without the e1000e, and the machine may reboot: the driver's cold reset
#             starts a second boot, which ends the series and powers off.
# The run must power off by itself, print no "not ok" line, and end with "P passed, 0 failed"
# where P equals the "ok" lines printed. A CPU exception ("!!!!" on the console) ends the run at
# once. The serial log stays in LOG_DIR (RUN.log raw, RUN.txt without terminal escapes).
set -euo pipefail

QEMU=qemu-system-x86_64
CODE=/usr/share/OVMF/OVMF_CODE_4M.fd
SMM_CODE=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
VARS=/usr/share/OVMF/OVMF_VARS_4M.fd
BOOT_TIMEOUT=120
RUN=
EFI_DIR=
OUT=

usage() {
  echo "run_policy_qemu_check: $*" >&2
  exit 2
}

while (($# > 0)); do
  (($# >= 2)) || usage "option $1 needs a value"
  case $1 in
  --run) RUN=$2 ;;
  --efi-dir) EFI_DIR=$2 ;;
  --out) OUT=$2 ;;
  --qemu) QEMU=$2 ;;
  --code) CODE=$2 ;;
  --smm-code) SMM_CODE=$2 ;;
  --vars) VARS=$2 ;;
  --boot-timeout) BOOT_TIMEOUT=$2 ;;
  *) usage "unknown argument $1" ;;
  esac
  shift 2
done
case $RUN in
smm | plain | presence) ;;
*) usage "--run must be smm, plain or presence (got '${RUN}')" ;;
esac
[[ -n $OUT ]] || usage "--out is required"
for f in "$EFI_DIR/BoardPciPolicyHarness.efi" "$EFI_DIR/BoardPciPolicyDxe.efi" \
  "$EFI_DIR/BoardPciPolicyDxeRuntimeData.efi" "$CODE" "$SMM_CODE" "$VARS"; do
  [[ -f $f ]] || usage "missing file '${f}' (see --efi-dir, --code, --smm-code, --vars)"
done

mkdir -p "$OUT"
source "$(dirname "$0")/qemu_run_lib.sh"
qemu_lib_init

fail() {
  echo "FAIL: $*"
  exit 1
}

# A private read-only ESP and a private copy of the variable store.
mkdir -p "$WORK/esp/EFI/BOOT"
cp "$EFI_DIR/BoardPciPolicyHarness.efi" "$WORK/esp/EFI/BOOT/BOOTX64.EFI"
cp "$EFI_DIR/BoardPciPolicyDxe.efi" "$EFI_DIR/BoardPciPolicyDxeRuntimeData.efi" "$WORK/esp/EFI/BOOT/"
cp "$VARS" "$WORK/vars.fd"
chmod u+w "$WORK/vars.fd"

MACHINE=(-machine q35,accel=tcg)
FIRMWARE=$CODE
DEVICES=()
REBOOT=(-no-reboot)
case $RUN in
smm)
  MACHINE=(-machine q35,smm=on,accel=tcg -global driver=cfi.pflash01,property=secure,value=on)
  FIRMWARE=$SMM_CODE
  # root port (bus 1) -> PCIe-to-PCI bridge (bus 2) -> PCI bridge (bus 3) -> a block device that
  # calls itself an Ethernet controller.
  truncate -s 1M "$WORK/blank.img"
  DEVICES=(-device pcie-root-port,id=rp1,chassis=1,slot=1
    -device pcie-pci-bridge,id=pb1,bus=rp1
    -device pci-bridge,id=b1,bus=pb1,chassis_nr=3,addr=1
    -drive if=none,id=blank,format=raw,file="$WORK/blank.img"
    -device virtio-blk-pci,drive=blank,bus=b1,addr=2,class=0x0200)
  ;;
plain)
  DEVICES=(-device mc146818rtc,iobase=0x72,irq=5
    -device pcie-root-port,id=rp1,chassis=1,slot=1
    -device e1000e,bus=rp1,romfile=)
  ;;
presence)
  DEVICES=(-device mc146818rtc,iobase=0x72,irq=5)
  REBOOT=()
  ;;
esac

qemu_watch "$RUN" "$OUT/$RUN.log" "$OUT/$RUN.txt" "$BOOT_TIMEOUT" \
  "$QEMU" "${MACHINE[@]}" -m 512 -smp 1 \
  -drive "if=pflash,format=raw,unit=0,readonly=on,file=$FIRMWARE" \
  -drive "if=pflash,format=raw,unit=1,file=$WORK/vars.fd" \
  -drive "if=virtio,format=raw,file=fat:$WORK/esp,readonly=on" \
  -fw_cfg "name=opt/boardfw/policy,string=$RUN" \
  "${DEVICES[@]}" "${REBOOT[@]}" -net none
qemu_check_report "$RUN" "$OUT/$RUN.txt" "# BoardPciPolicyDxe harness, run $RUN"
if [[ $RUN == presence ]]; then
  grep -qx "# presence series, boot 2" "$OUT/$RUN.txt" ||
    fail "no second boot: the driver did not reset the machine"
fi
echo "PASS: $RUN"
