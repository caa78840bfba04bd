#!/usr/bin/env bash
# Runs the fault matrix of one or more boards as N slices (boardsim --shard K/N) with GNU parallel,
# on this machine's cores or on the machines of an --sshloginfile, then merges the slices' results
# into one summary table (boardsim --merge). docs/scale.md tells the whole story.
#
# The arguments after -- go to every boardsim as they are, one word each: nothing here runs them
# through a shell of its own, and GNU parallel quotes them (-q) for the local or remote shell.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: parallel-fault-matrix.sh [--shards N] [--sshloginfile FILE] [--boardsim PATH] [--out DIR]
                                [--] [BOARDSIM ARGUMENTS...]

  --shards N           cut the run into N slices (default: the number of this machine's cores)
  --sshloginfile FILE  run the slices on the machines listed in FILE (GNU parallel's format; ':'
                       is this machine); boardsim and the board files must be at the same paths
                       on each of them
  --boardsim PATH      the boardsim to run (default: build/bin/boardsim of this checkout)
  --out DIR            keep the results there (results.jsonl, the slices' lines in order;
                       joblog; shards.err); default: a temporary folder, removed at the end

The arguments after -- go to boardsim --fault-matrix --json, e.g. --board docs/boards --jobs 2.
Exit status: that of boardsim --merge (0 nothing broke, 1 something broke), or 2 when a slice
could not run (its errors are printed).
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
boardsim="$here/../build/bin/boardsim"
shards=""
login=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
  --shards | --sshloginfile | --boardsim | --out)
    if [ $# -lt 2 ]; then
      echo "parallel-fault-matrix.sh: $1 needs a value" >&2
      exit 2
    fi
    case "$1" in
    --shards) shards=$2 ;;
    --sshloginfile) login=$2 ;;
    --boardsim) boardsim=$2 ;;
    --out) out=$2 ;;
    esac
    shift 2
    ;;
  --)
    shift
    break
    ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    # Anything else is boardsim's.
    break
    ;;
  esac
done

if ! command -v parallel >/dev/null; then
  echo "parallel-fault-matrix.sh: GNU parallel is missing (Debian package 'parallel'; scripts/deps.sh installs it)" >&2
  exit 2
fi
[ -n "$shards" ] || shards=$(nproc)
if ! [[ $shards =~ ^[1-9][0-9]{0,5}$ ]]; then
  echo "parallel-fault-matrix.sh: --shards: expected a whole number from 1 to 999999, got \"$shards\"" >&2
  exit 2
fi
if [ -n "$login" ] && [ ! -r "$login" ]; then
  echo "parallel-fault-matrix.sh: --sshloginfile $login: cannot read the file" >&2
  exit 2
fi
if [ ! -x "$boardsim" ]; then
  echo "parallel-fault-matrix.sh: no boardsim at $boardsim (build it, or give --boardsim)" >&2
  exit 2
fi

if [ -n "$out" ]; then
  mkdir -p -- "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf -- "$out"' EXIT
fi

where=(--jobs "$(nproc)")
[ -z "$login" ] || where=(--sshloginfile "$login")
# --keep-order: the slices' lines come out in order K = 1..N, which is the whole run's order. Each
# slice's arguments come in as input (NUL-separated: its --shard value, then boardsim's arguments),
# never in the command template, so no text of theirs (a board path with @SHARD@, {#} or {=...=}
# in it) is taken for one of GNU parallel's replacement strings.
count=$(($# + 1))
template=()
for ((i = 2; i <= count; i++)); do template+=("{$i}"); done
status=0
for ((k = 1; k <= shards; k++)); do printf '%s\0' "$k/$shards" "$@"; done |
  parallel --will-cite -0 -q -N "$count" --keep-order --halt never --joblog "$out/joblog" \
    "${where[@]}" "$boardsim" --fault-matrix --json --shard {1} "${template[@]}" \
    >"$out/results.jsonl" 2>"$out/shards.err" || status=$?

# A slice that found something broken ends with 1; anything else means it did not run through.
failed=$(awk -F'\t' 'NR > 1 && (($7 != 0 && $7 != 1) || $8 != 0) { n++ } END { print n + 0 }' \
  "$out/joblog")
if [ "$failed" -ne 0 ] || [ "$status" -gt 100 ]; then
  echo "parallel-fault-matrix.sh: $failed of $shards slices did not run through:" >&2
  cat -- "$out/shards.err" >&2
  exit 2
fi
"$boardsim" --merge "$out/results.jsonl"
