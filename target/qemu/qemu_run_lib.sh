# Shared by the QEMU harness runners (sourced): runs QEMU under a time-out while watching the
# serial log for a CPU exception, and checks a harness report.
#
# The caller defines fail() (prints its reason and exits 1) and sets QEMU_PID= before use; the
# EXIT trap installed by qemu_lib_init stops a QEMU left running and removes WORK.

qemu_lib_init() {
  WORK=$(mktemp -d)
  QEMU_PID=
  trap qemu_lib_cleanup EXIT
}

qemu_lib_cleanup() {
  if [[ -n ${QEMU_PID:-} ]] && kill -0 "$QEMU_PID" 2>/dev/null; then
    kill "$QEMU_PID" 2>/dev/null || true
    wait "$QEMU_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}

# Without terminal escapes and carriage returns.
qemu_plain_text() {
  sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g' "$1" | tr -d '\r' >"$2"
}

# qemu_watch LABEL LOG TEXT TIMEOUT QEMU-ARGS...: runs QEMU with its serial port in LOG, writes
# TEXT, prints the harness lines and fails on a CPU exception, a time-out or a bad exit status.
qemu_watch() {
  local label=$1 log=$2 text=$3 timeout_s=$4
  shift 4
  : >"$log"
  local started=${EPOCHREALTIME/[.,]/}
  timeout --kill-after=5 "$timeout_s" "$@" -display none -serial "file:$log" -monitor none &
  QEMU_PID=$!
  while kill -0 "$QEMU_PID" 2>/dev/null; do
    if grep -q '!!!!' "$log"; then
      kill "$QEMU_PID" 2>/dev/null || true
      wait "$QEMU_PID" 2>/dev/null || true
      QEMU_PID=
      qemu_plain_text "$log" "$text"
      tail -n 20 "$text"
      fail "$label: CPU exception in the guest"
    fi
    sleep 0.5
  done
  local rc=0
  wait "$QEMU_PID" || rc=$?
  QEMU_PID=
  qemu_plain_text "$log" "$text"
  local elapsed=$(((${EPOCHREALTIME/[.,]/} - started) / 100000))
  echo "$label: QEMU ran $((elapsed / 10)).$((elapsed % 10)) s, exit status $rc"
  grep -E '^(ok |not ok |# |[0-9]+ passed, )' "$text" || true
  if ((rc == 124 || rc == 137)); then
    fail "$label: no power-off within $timeout_s s"
  fi
  ((rc == 0)) || fail "$label: QEMU exit status $rc"
}

# qemu_check_report LABEL TEXT HEADER: no "not ok" anywhere, and a final "P passed, 0 failed"
# where P counts the "ok" lines after the last HEADER line (a boot that ends in a reset prints
# no summary, so the last boot's report is the one that counts).
qemu_check_report() {
  local label=$1 text=$2 header=$3
  grep -qF "$header" "$text" || fail "$label: the harness did not print '$header'"
  local summary
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$text" | tail -n 1) ||
    fail "$label: no summary line"
  local passed=${summary%% passed*}
  local failed=${summary#*, }
  failed=${failed%% failed}
  local oks notoks
  oks=$(awk -v h="$header" 'index($0, h) == 1 {n = 0} /^ok /{n++} END{print n + 0}' "$text")
  notoks=$(grep -c '^not ok ' "$text" || true)
  ((notoks == 0 && failed == 0)) || fail "$label: $failed check(s) failed"
  ((oks == passed && passed > 0)) ||
    fail "$label: summary says $passed passed but $oks ok lines were printed"
}
