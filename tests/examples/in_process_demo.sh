#!/usr/bin/env bash
# Runs examples/in_process_demo (the demo Query Manager on a thread of the same
# process) on a free loopback port and checks what it printed.
#
#   in_process_demo.sh PROGRAM
set -euo pipefail
program=$1
errors_file=$(mktemp "${TMPDIR:-/tmp}/quintorb_in_process.XXXXXX")
trap 'rm -f "$errors_file"' EXIT

free_port() {
    tclsh "$(dirname "$0")/../support/loopback.tcl"
}

# Another process may take the free port before the demo binds it: then the
# program reports the server's failure, and another port is tried.
for try in 1 2 3; do
    status=0
    output=$("$program" "$(free_port)" 2>"$errors_file") || status=$?
    if [ "$status" -eq 0 ]; then
        break
    fi
    grep -aq '^demo server: ' "$errors_file" || break
done
if [ "$status" -ne 0 ]; then
    printf 'FAIL: in_process_demo exited with %s\n%s\n' "$status" "$output" >&2
    cat -v "$errors_file" >&2
    exit 1
fi
for line in "status: Test_Server OK" "NumberOfModels: 2" \
    "model ID: 00112233445566778899aabbccddeeff" "4 time steps: 0 10000 20000 30000" \
    "bounding box: (-0.5, -0.5, -0.5) - (0.5, 0.5, 0.5)" "stop: Test_Server Stopped"; do
    grep -qxF -- "$line" <<<"$output" || {
        printf 'FAIL: no line "%s" in:\n%s\n' "$line" "$output" >&2
        exit 1
    }
done
# The library's lines went to the program's log, none to standard error.
grep -qE '^library log: [1-9][0-9]* lines$' <<<"$output" || {
    printf 'FAIL: no library log line in:\n%s\n' "$output" >&2
    exit 1
}
if grep -aq '^\[Quintorb\]' "$errors_file"; then
    echo "FAIL: library log lines on standard error:" >&2
    cat -v "$errors_file" >&2
    exit 1
fi
echo "PASS: in_process_demo"
