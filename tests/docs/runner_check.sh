#!/usr/bin/env bash
# Checks run_doc_commands.sh on small documents: what runs, in which order and folder, what is
# skipped, and how a failing block is reported.
#   runner_check.sh TESTS_DOCS_DIR
set -uo pipefail
here=$(cd "$1" && pwd)
runner="$here/run_doc_commands.sh"
repo=$(cd "$here/../.." && pwd)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
problems=0
expect() { # DESCRIPTION CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    problems=$((problems + 1))
  fi
}

out=$("$runner" "$repo" "$build" "$here/fixtures/passes.md" 2>&1)
status=$?
expect "a passing document exits 0 (got $status: $out)" test $status -eq 0
expect "both runnable blocks ran" grep -q "2 blocks ran, 1 skipped, 0 failed" <<<"$out"
expect "the skipped block names what it needs" grep -q "skip tests/docs/fixtures/passes.md:.*no-such-folder/tool" <<<"$out"
expect "nothing is left in the repository" test ! -e "$repo/made.txt"

out=$("$runner" "$repo" "$build" "$here/fixtures/fails.md" 2>&1)
status=$?
expect "a failing block makes exit 1 (got $status)" test $status -eq 1
expect "the failure names the document and the block's first line" grep -q "FAIL tests/docs/fixtures/fails.md:8" <<<"$out"
expect "the failure shows the block's output" grep -q "> before the failure" <<<"$out"
expect "a block stops at its first failing command" bash -c '! grep -q "> never reached" <<<"$1"' _ "$out"
expect "the blocks after a failure still run" grep -q "2 blocks ran, 0 skipped, 1 failed" <<<"$out"

out=$("$runner" "$repo" "$build" "$here/fixtures/unclosed.md" 2>&1)
status=$?
expect "an unclosed block is a failure (got $status)" test $status -eq 1
expect "the unclosed block is named" grep -q "never closed" <<<"$out"

"$runner" "$repo" >/dev/null 2>&1
status=$?
expect "missing arguments are refused with exit 2 (got $status)" test $status -eq 2

[ $problems -eq 0 ] && echo "runner_check: all expectations met"
[ $problems -eq 0 ]
