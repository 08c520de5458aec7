#!/usr/bin/env bash
# The installed library used from outside the build tree.
#
#   install_test.sh MODE BUILD_DIR [NAME=VALUE ...]
#
# MODE
#   c-example    cmake --install into a fresh prefix; compile the installed
#                headers; build examples/list_models.c through pkg-config and
#                run it against the installed demo Query Manager
#   tcl-package  cmake --install into a fresh prefix; `package require
#                hox_quintorb` in a fresh tclsh that finds it through TCLLIBPATH
#   deb          cpack the Debian package, check its control data, unpack it
#                and run both checks above on the unpacked tree
#
# The NAME=VALUE words are set for tclsh only (a sanitizer build preloads its
# runtimes there). From the environment: CC and CXX, and EXAMPLE_CFLAGS,
# EXAMPLE_CXXFLAGS and EXAMPLE_LDFLAGS, the flags the library was built with
# (a library built with AddressSanitizer needs programs linked with it), and
# INSTALL_LIBDIR, INSTALL_BINDIR and INSTALL_TCLDIR, the layout under the prefix.
# Exit status 77: skipped, with the reason on standard error.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
shift 2
tcl_env=("$@")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

CC=${CC:-cc}
CXX=${CXX:-c++}
read -r -a cflags <<<"${EXAMPLE_CFLAGS:-}"
read -r -a cxxflags <<<"${EXAMPLE_CXXFLAGS:-}"
read -r -a ldflags <<<"${EXAMPLE_LDFLAGS:-}"
libdir_rel=${INSTALL_LIBDIR:-lib}
bindir_rel=${INSTALL_BINDIR:-bin}
tcldir_rel=${INSTALL_TCLDIR:-lib/tcltk}

work=$(mktemp -d "${TMPDIR:-/tmp}/quintorb_install.XXXXXX")
work=$(cd "$work" && pwd -P)
server_pid=
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "SKIP: $*" >&2
    exit 77
}

# Fails unless `text` contains the line `line`.
expect_line() {
    local what=$1 text=$2 line=$3
    grep -qxF -- "$line" <<<"$text" || fail "$what: no line \"$line\" in:
$text"
}

# ---- Checks on an installed tree -------------------------------------------------

check_pkg_config() {
    local prefix=$1
    export PKG_CONFIG_PATH=$prefix/$libdir_rel/pkgconfig
    pkg-config --exists hox_quintorb || fail "pkg-config does not find hox_quintorb in $PKG_CONFIG_PATH"
    local version libdir includedir
    version=$(pkg-config --modversion hox_quintorb)
    [ "$version" = 0.0.8 ] || fail "pkg-config version $version"
    libdir=$(pkg-config --variable=libdir hox_quintorb)
    includedir=$(pkg-config --variable=includedir hox_quintorb)
    # The .pc file must point into the tree it was found in, wherever that is.
    [ "$(cd "$libdir" && pwd -P)" = "$prefix/$libdir_rel" ] ||
        fail "libdir $libdir is not $prefix/$libdir_rel"
    [ -f "$includedir/hox_quintorb/AccessLib.h" ] || fail "no hox_quintorb/AccessLib.h in $includedir"
    [ -L "$libdir/libhox_quintorb.so" ] || fail "no libhox_quintorb.so link in $libdir"
    local soname
    soname=$(objdump -p "$libdir/libhox_quintorb.so" | awk '$1 == "SONAME" {print $2}')
    [ "$soname" = libhox_quintorb.so.0 ] || fail "SONAME is \"$soname\""
    [ -f "$libdir/$soname" ] || fail "no $soname in $libdir"
}

# The installed header compiles on its own, in C and in C++, in the one
# include form.
check_headers() {
    local out=$work/headers
    mkdir -p "$out"
    printf '#include <hox_quintorb/AccessLib.h>\nint main(void) { return QAC_SUCCESS; }\n' >"$out/c.c"
    # shellcheck disable=SC2046
    "$CC" -std=c11 -Wall -Wextra -Wpedantic -Werror "${cflags[@]}" -c "$out/c.c" -o "$out/c.o" \
        $(pkg-config --cflags hox_quintorb) || fail "AccessLib.h does not compile as C"
    cp "$out/c.c" "$out/cxx.cpp"
    # shellcheck disable=SC2046
    "$CXX" -std=c++17 -Wall -Wextra -Werror "${cxxflags[@]}" -fsyntax-only "$out/cxx.cpp" \
        $(pkg-config --cflags hox_quintorb) || fail "AccessLib.h does not compile as C++"
}

free_port() {
    tclsh "$(dirname "$0")/../support/loopback.tcl"
}

# Starts PREFIX/bin/quintorb_demo_server on a free loopback port with one
# account; sets server_pid and server_port.
start_demo_server() {
    local server=$1/$bindir_rel/quintorb_demo_server accounts=$work/accounts.txt
    [ -x "$server" ] || fail "no $server installed"
    printf '# made by the install test\nexample:s3cret\n' >"$accounts"
    local try probe
    for try in 1 2 3 4 5; do
        server_port=$(free_port)
        "$server" --port "$server_port" --accounts "$accounts" \
            2>"$work/server.log" &
        server_pid=$!
        for probe in $(seq 200); do
            if ! kill -0 "$server_pid" 2>/dev/null; then
                break # the port was taken meanwhile: try another one
            fi
            if (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null; then
                return 0
            fi
            sleep 0.05
        done
        if kill -0 "$server_pid" 2>/dev/null; then
            fail "the demo server does not listen on port $server_port"
        fi
        wait "$server_pid" || true
        server_pid=
    done
    cat "$work/server.log" >&2
    fail "the demo server could not start"
}

check_c_example() {
    local prefix=$1 out=$work/example
    mkdir -p "$out"
    local libdir
    libdir=$(pkg-config --variable=libdir hox_quintorb)
    # shellcheck disable=SC2046
    "$CC" -std=c11 -Wall -Wextra -Werror "${cflags[@]}" \
        "$source_dir/examples/list_models.c" -o "$out/list_models" \
        $(pkg-config --cflags --libs hox_quintorb) "${ldflags[@]}" -Wl,-rpath,"$libdir" ||
        fail "list_models.c does not build against the installed library"

    start_demo_server "$prefix"
    local output status=0
    output=$("$out/list_models" "127.0.0.1:$server_port" example s3cret --stop) || status=$?
    [ "$status" -eq 0 ] || fail "list_models exited with $status; output:
$output"
    expect_line list_models "$output" "library 0.0.8"
    expect_line list_models "$output" "NumberOfModels: 2"
    expect_line list_models "$output" \
        "opened DEM_examples/FluidizedBed_small as 00112233445566778899aabbccddeeff"
    expect_line list_models "$output" "mesh Body"
    expect_line list_models "$output" "boundary mesh: 18 vertices, 32 triangles (1511 bytes)"
    expect_line list_models "$output" "first vertex: 1 (0.707107, 0.707107, 0)"
    expect_line list_models "$output" "first triangle: 17 13 16"
    expect_line list_models "$output" \
        "draw data: format 100, description 145 bytes, vertices 192 bytes, faces 84 bytes"
    expect_line list_models "$output" "Test_Server Stopped"

    # The example stopped the server: it ends by itself, with status 0.
    status=0
    wait "$server_pid" || status=$?
    server_pid=
    [ "$status" -eq 0 ] || {
        cat "$work/server.log" >&2
        fail "the demo server exited with $status"
    }
}

check_tcl_package() {
    local prefix=$1 tcldir=$1/$tcldir_rel
    [ -f "$tcldir/hox_quintorb0.0.8/pkgIndex.tcl" ] || fail "no pkgIndex.tcl in $tcldir/hox_quintorb0.0.8"
    local output
    output=$(env TCLLIBPATH="$tcldir" "${tcl_env[@]}" tclsh <<'EOF'
puts "version [package require hox_quintorb]"
foreach entry [info loaded] {
    if {[lindex $entry 1] eq "Hox_quintorb"} { puts "loaded [file dirname [lindex $entry 0]]" }
}
puts "help [hox_quintorb help]"
catch {hox_quintorb GetStatusDB 1} message
puts "status $message"
EOF
    ) || fail "tclsh failed: $output"
    expect_line tclsh "$output" "version 0.0.8"
    # The installed library, not the one in the build tree.
    expect_line tclsh "$output" "loaded $prefix/$libdir_rel"
    expect_line tclsh "$output" "help hox_quintorb UserLogin | UserLogout | GetStatusDB | \
StopQuintorb | GetListOfModels | OpenModel | CloseModel | GetListOfMeshes | GetListOfAnalyses | \
GetListOfSteps | GetListOfResults | GetBoundingBox | GetResultFromVerticesID | GetBoundaryOfAMesh | \
GetMeshDrawData | GetDiscrete2ContinuumOfAModel ?parameters?"
    expect_line tclsh "$output" "status Invalid session ID."
}

# Installs into a new prefix and sets `prefix`.
install_prefix() {
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
        { cat "$work/install.log" >&2; fail "cmake --install failed"; }
}

# ---- Modes -----------------------------------------------------------------------

case $mode in
c-example)
    install_prefix
    check_pkg_config "$prefix"
    check_headers
    check_c_example "$prefix"
    ;;
tcl-package)
    install_prefix
    check_tcl_package "$prefix"
    ;;
deb)
    command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
    (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log" >&2; fail "cpack failed"; }
    debs=("$work"/package/hox-quintorb_0.0.8_*.deb)
    [ -f "${debs[0]}" ] || fail "no hox-quintorb_0.0.8_*.deb in $work/package"
    deb=${debs[0]}
    depends=$(dpkg-deb -f "$deb" Depends)
    for needed in libthrift libboost-regex tcl8.6 libstdc++6; do
        grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
    done
    dpkg-deb -x "$deb" "$work/root"
    prefix=$work/root/usr
    check_pkg_config "$prefix"
    check_headers
    check_tcl_package "$prefix"
    check_c_example "$prefix"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
