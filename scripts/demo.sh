#!/usr/bin/env bash
# The end-to-end demo: starts the demo Query Manager on a free loopback port,
# runs examples/walkthrough.tcl against it in tclsh, and leaves no server
# behind; then examples/plot_boundary.py draws the boundary mesh and draw data
# from Python to boundary.png. Output files go to <build>/demo/.
#
#   scripts/demo.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
OUT=$BUILD/demo
ACCOUNTS=examples/demo_accounts.txt
mkdir -p "$OUT"

# The first account of the file is the walkthrough's login.
IFS=: read -r USER_NAME PASSWORD < <(grep -v '^#' "$ACCOUNTS" | head -n 1)

# A port that is free now: the kernel picks it for a listener we close again.
PORT=$(echo 'set s [socket -server {} -myaddr 127.0.0.1 0]
              puts [lindex [fconfigure $s -sockname] 2]; close $s' | tclsh)

"$BUILD/quintorb_demo_server" --port "$PORT" --accounts "$ACCOUNTS" >"$OUT/demo_server.log" 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true' EXIT

for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
    if ! kill -0 "$SERVER" 2>/dev/null; then
        echo "The demo Query Manager did not start; see $OUT/demo_server.log" >&2
        exit 1
    fi
    sleep 0.05
done

echo "Demo Query Manager on 127.0.0.1:$PORT (its log: $OUT/demo_server.log)"
LIBRARY_LOG=$OUT/library.log
if ! TCLLIBPATH=$BUILD tclsh examples/walkthrough.tcl 127.0.0.1 "$PORT" "$USER_NAME" "$PASSWORD" \
        "$OUT" "$LIBRARY_LOG" 2>"$LIBRARY_LOG"; then
    echo "The walkthrough failed; the end of $LIBRARY_LOG:" >&2
    tail -n 20 "$LIBRARY_LOG" >&2
    exit 1
fi

# The walkthrough stopped the server with StopQuintorb.
wait "$SERVER"
trap - EXIT

# The same boundary mesh and draw data from Python, drawn with matplotlib; the
# script runs a demo Query Manager of its own in-process.
PLOT_LOG=$OUT/plot_boundary.log
if ! PYTHONPATH=$BUILD/python /usr/bin/python3 examples/plot_boundary.py "$OUT/boundary.png" \
        >"$PLOT_LOG" 2>&1; then
    echo "The Python picture failed; the end of $PLOT_LOG:" >&2
    tail -n 20 "$PLOT_LOG" >&2
    exit 1
fi
echo "Python: the boundary mesh and draw data of Body drawn to $OUT/boundary.png"
