#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with (pci.ids: the list of real PCI
# devices the invented IDs are checked against; sigrok-cli: reads back the bus capture boardsim
# --vcd-bits writes; parallel: runs the slices of scripts/parallel-fault-matrix.sh). As root it
# runs apt-get; otherwise it prints the exact command and fails.
#
# Optional packages: the tests that open the pictures in the programs people read them with
# (GTKWave on a virtual display, headless Chromium) run where these are installed and are skipped
# elsewhere. As root they are installed when the package lists offer them; a missing one is never
# an error.
set -euo pipefail
packages=(cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libfmt-dev
  libunicorn-dev libcapstone-dev nettle-dev
  clang-14 lld-14 llvm-14
  qemu-system-x86 ovmf mtools acpica-tools uefitool-cli sigrok-cli parallel
  pci.ids)
optional=(gtkwave xvfb xauth chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The optional packages missing here that the package lists offer.
optional_missing() {
  local p
  for p in "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
    apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [0-9]' && echo "$p"
  done
}
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#missing[@]} -gt 0 ]; then
    # A fresh machine needs several hundred megabytes: say what is coming and let apt show its
    # progress, rather than sitting silent for minutes.
    echo "deps.sh: installing ${#missing[@]} missing packages: ${missing[*]}" >&2
    echo "deps.sh: apt-get update" >&2
    apt-get update
    echo "deps.sh: apt-get install (this can take several minutes)" >&2
    apt-get install -y --no-install-recommends "${missing[@]}"
    echo "deps.sh: done" >&2
  fi
  mapfile -t extra < <(optional_missing)
  if [ ${#extra[@]} -gt 0 ]; then
    echo "deps.sh: installing optional packages: ${extra[*]}" >&2
    apt-get install -y --no-install-recommends "${extra[@]}" ||
      echo "deps.sh: the optional packages were not installed; the tests that need them skip" >&2
  fi
  exit 0
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Missing packages. Run:" >&2
echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
exit 1
