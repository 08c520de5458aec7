#!/usr/bin/env bash
# The systemd units of quintorb_qm: the packaged quintorb-qm.service and the
# cluster's quintorb-qm@.service pass `systemd-analyze verify` (with the
# build's program in place of /usr/bin/quintorb_qm; install_deb-system checks
# the installed unit as it is), agree with each other and with the package's
# account, store and configuration, and the configuration's defaults make a
# command line quintorb_qm serves with.
#
#   verify_units.sh QUINTORB_QM SOURCE_DIR
#
# Exit status 77: skipped (no systemd-analyze).
set -euo pipefail
qm=$1
source_dir=$2
command -v systemd-analyze >/dev/null ||
    { echo "SKIP: no systemd-analyze (Debian package systemd)" >&2; exit 77; }

packaged=$source_dir/tools/systemd/quintorb-qm.service
template=$source_dir/examples/cluster/quintorb-qm@.service
conf=$source_dir/tools/systemd/quintorb-qm.conf
work=$(mktemp -d "${TMPDIR:-/tmp}/quintorb_units.XXXXXX")
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# What systemd-analyze says of UNIT (a file name; an instance of a template
# is named by its instance) once EDIT (a sed script) is applied to FILE.
complaints() {
    local file=$1 unit=$2 edit=$3
    sed -e "s|/usr/bin/quintorb_qm|$qm|" -e "$edit" "$file" >"$work/$(basename "$file")"
    systemd-analyze verify --man=no "$work/$unit" 2>&1 || echo "(exit status $?)"
}

# file | unit verified | edit | what must be said (empty: nothing). The
# broken copies show that verify reads these files and speaks up.
while IFS='|' read -r file unit edit expected; do
    said=$(complaints "${!file}" "$unit" "$edit")
    if [ -z "$expected" ]; then
        [ -z "$said" ] || fail "$unit: systemd-analyze verify says: $said"
    else
        grep -q -- "$expected" <<<"$said" || fail "$unit ($edit): expected \"$expected\", got: $said"
    fi
done <<'CASES'
packaged|quintorb-qm.service||
template|quintorb-qm@9091.service||
packaged|quintorb-qm.service|s/^ProtectSystem=/ProtectSystm=/|Unknown key 'ProtectSystm'
template|quintorb-qm@9091.service|s#^ExecStart=[^ ]*#ExecStart=/nonexistent/quintorb_qm#|/nonexistent/quintorb_qm
CASES

# The value of KEY in a unit or configuration file (the last one).
value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# Both units run as the package's account, over the store it makes, read the
# same configuration and have the same sandbox.
sysusers=$(cat "$source_dir/debian/hox-quintorb-qm.sysusers")
tmpfiles=$(cat "$source_dir/debian/hox-quintorb-qm.tmpfiles")
sandbox() { sed -n '/^NoNewPrivileges=/,/^\[Install\]/p' "$1"; }
for unit in "$packaged" "$template"; do
    user=$(value "$unit" User)
    state=/var/lib/$(value "$unit" StateDirectory)
    grep -qE "^u $user - .* $state\$" <<<"$sysusers" || fail "$unit: no account $user with home $state"
    grep -qE "^d $state 0750 $user $user -\$" <<<"$tmpfiles" || fail "$unit: $state is not made for $user"
    [ "$(value "$conf" QUINTORB_STORE)" = "$state" ] || fail "the default store is not $state"
    grep -qxF "EnvironmentFile=/etc/quintorb-qm/quintorb-qm.conf" "$unit" ||
        fail "$unit does not read /etc/quintorb-qm/quintorb-qm.conf"
    [ -n "$(sandbox "$unit")" ] && [ "$(sandbox "$unit")" = "$(sandbox "$packaged")" ] ||
        fail "$unit has another sandbox than $packaged"
    # Every variable the command line uses is set by the configuration.
    for variable in $(awk '/^ExecStart=/ {on = 1} on && !/^(ExecStart=| )/ {on = 0} on' "$unit" | grep -oE '\$\{?[A-Z_]+' | tr -d '${'); do
        grep -q "^$variable=" "$conf" || fail "$unit uses $variable, which $conf does not set"
    done
done

# The packaged command line with the configuration's defaults (the store and
# the accounts moved here, a port the system chooses) serves, and SIGTERM
# stops it with status 0.
mkdir "$work/store"
: >"$work/out"
: >"$work/accounts"
read -r -a options <<<"$(value "$conf" QUINTORB_OPTIONS)"
"$qm" --store "$work/store" --accounts "$work/accounts" --host "$(value "$conf" QUINTORB_HOST)" \
    --port 0 "${options[@]}" >"$work/out" 2>"$work/log" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^Listening on ' "$work/out" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
done
grep -q '^Listening on ' "$work/out" || { cat "$work/log" >&2; fail "quintorb_qm did not serve"; }
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || { cat "$work/log" >&2; fail "quintorb_qm exited with $status on SIGTERM"; }
grep -q 'Stopping on SIGTERM' "$work/log" || fail "no stop logged: $(cat "$work/log")"
echo PASS
