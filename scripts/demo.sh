#!/usr/bin/env bash
# The end-to-end demo: starts the demo Query Manager on a free loopback port,
# runs examples/walkthrough.tcl against it in tclsh, and leaves no server
# behind; then examples/plot_boundary.py draws the boundary mesh and draw data
# from Python to boundary.png; then the bundled LIGGGHTS run is imported and
# served by quintorb_qm, examples/plot_particles.py draws its particles to
# particles.png, examples/plot_volume_fraction.py has it coarse-grained and
# draws the volume fraction to volume_fraction.png, and
# examples/store_walkthrough.tcl walks through it. Output
# files go to <build>/demo/.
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

# Real results: the bundled LIGGGHTS settling run imported into a store and
# served by quintorb_qm, then a short walk through it.
STORE=$OUT/store
rm -rf "$STORE"
# The particle density and the grid are for the volume fraction picture.
/usr/bin/python3 tools/quintorb_import --store "$STORE" --name settling --analysis DEM \
    --particle-density 2500 --grid 20,20,40 \
    tests/fixtures/liggghts/settle_[0-9]*.dump >"$OUT/import.log" 2>&1
# The walkthrough ends with StopQuintorb, which quintorb_qm takes from an
# administrator only ("@" before the name).
QM_ACCOUNTS=$OUT/quintorb_qm_accounts.txt
printf '@%s:%s\n' "$USER_NAME" "$PASSWORD" >"$QM_ACCOUNTS"
chmod 600 "$QM_ACCOUNTS"
"$BUILD/quintorb_qm" --store "$STORE" --accounts "$QM_ACCOUNTS" --port 0 \
    >"$OUT/quintorb_qm.out" 2>"$OUT/quintorb_qm.log" &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true' EXIT
QM_PORT=
for _ in $(seq 200); do
    QM_PORT=$(sed -n 's/^Listening on .* port \([0-9]*\)$/\1/p' "$OUT/quintorb_qm.out")
    if [ -n "$QM_PORT" ]; then break; fi
    if ! kill -0 "$SERVER" 2>/dev/null; then
        echo "quintorb_qm did not start; see $OUT/quintorb_qm.log" >&2
        exit 1
    fi
    sleep 0.05
done
echo "quintorb_qm serving $STORE on 127.0.0.1:$QM_PORT (its log: $OUT/quintorb_qm.log)"
PARTICLES_LOG=$OUT/plot_particles.log
if ! PYTHONPATH=$BUILD/python /usr/bin/python3 examples/plot_particles.py "$OUT/particles.png" \
        --address "127.0.0.1:$QM_PORT" --user "$USER_NAME" --password "$PASSWORD" \
        >"$PARTICLES_LOG" 2>&1; then
    echo "The Python picture of the particles failed; the end of $PARTICLES_LOG:" >&2
    tail -n 20 "$PARTICLES_LOG" >&2
    exit 1
fi
echo "Python: the particles of the settling run at its first and last step drawn to $OUT/particles.png"
FRACTION_LOG=$OUT/plot_volume_fraction.log
if ! PYTHONPATH=$BUILD/python /usr/bin/python3 examples/plot_volume_fraction.py \
        "$OUT/volume_fraction.png" --address "127.0.0.1:$QM_PORT" --user "$USER_NAME" \
        --password "$PASSWORD" --cells 20,20,40 >"$FRACTION_LOG" 2>&1; then
    echo "The Python picture of the volume fraction failed; the end of $FRACTION_LOG:" >&2
    tail -n 20 "$FRACTION_LOG" >&2
    exit 1
fi
echo "Python: the settling run coarse-grained by quintorb_qm, its volume fraction on a vertical slice at its first and last step drawn to $OUT/volume_fraction.png"
if ! TCLLIBPATH=$BUILD tclsh examples/store_walkthrough.tcl 127.0.0.1 "$QM_PORT" "$USER_NAME" \
        "$PASSWORD" 2>"$OUT/store_library.log"; then
    echo "The store walkthrough failed; the end of $OUT/store_library.log:" >&2
    tail -n 20 "$OUT/store_library.log" >&2
    exit 1
fi
wait "$SERVER"
trap - EXIT
