#!/usr/bin/env bash
# The installed library used from outside the build tree.
#
#   install_test.sh MODE BUILD_DIR [NAME=VALUE ...]
#
# MODE
#   c-example    cmake --install into a fresh prefix; compile the installed
#                header; build examples/list_models.c through pkg-config and
#                through the CMake package (a consumer project), and run both
#                against the installed demo Query Manager
#   tcl-package  cmake --install into a fresh prefix; `package require
#                hox_quintorb` in a fresh tclsh that finds it through TCLLIBPATH
#   programs     cmake --install into a fresh prefix; the store Query Manager
#                and its importer answer --help and --version, and their
#                manual pages are installed
#   deb-build    build the Debian packages from a copy of the sources
#                (dpkg-buildpackage, into BUILD_DIR/debian-packages), check
#                them with lintian (no error, no warning) and check their
#                control data, layout and hardening
#   deb-system   install those packages on this machine (root only), run the
#                checks of c-example, tcl-package and programs and a Python
#                session on the system's tree, serve a bundled LIGGGHTS run
#                with the installed importer and store Query Manager, check
#                the installed service (quintorb-qm.service: systemd-analyze
#                verify, disabled, its account, directories and command
#                line), then purge them again
#
# The NAME=VALUE words are set for tclsh only (a sanitizer build preloads its
# runtimes there). From the environment: QUINTORB_VERSION, the project's
# version; CC and CXX, and EXAMPLE_CFLAGS, EXAMPLE_CXXFLAGS and
# EXAMPLE_LDFLAGS, the flags the library was built with (a library built with
# AddressSanitizer needs programs linked with it); INSTALL_LIBDIR,
# INSTALL_BINDIR and INSTALL_TCLDIR, the layout under the prefix;
# QUINTORB_SANITIZE=1 in a sanitizer build, where the Debian packages (made
# with Debian's own flags) are left to the plain build.
# Exit status 77: skipped, with the reason on standard error.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
shift 2
tcl_env=("$@")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

version=${QUINTORB_VERSION:?QUINTORB_VERSION is not set}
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
    if [ -n "${installed_debs:-}" ]; then
        dpkg --purge "${deb_packages[@]}" >/dev/null 2>&1 || true
    fi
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
    if [ "$prefix" != /usr ]; then
        export PKG_CONFIG_PATH=$prefix/$libdir_rel/pkgconfig
    fi
    pkg-config --exists hox_quintorb || fail "pkg-config does not find hox_quintorb in $PKG_CONFIG_PATH"
    local found libdir includedir
    found=$(pkg-config --modversion hox_quintorb)
    [ "$found" = "$version" ] || fail "pkg-config version $found, not $version"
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
    # prefix= is the install prefix: for /usr the system's directories drop out.
    local flags expected="-I$prefix/include -L$prefix/$libdir_rel -lhox_quintorb"
    [ "$prefix" != /usr ] || expected=-lhox_quintorb
    # pkg-config ends its output with a blank.
    flags=$(pkg-config --cflags --libs hox_quintorb | sed "s/ *$//")
    [ "$flags" = "$expected" ] || fail "pkg-config --cflags --libs: \"$flags\", not \"$expected\""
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
    # The compile-time version is the project's, and the library's at run time.
    cat >"$out/version.c" <<'VERSION'
#include <hox_quintorb/AccessLib.h>
#include <hox_quintorb/Version.h>
#include <stdio.h>
#if !HOX_QUINTORB_VERSION_AT_LEAST(HOX_QUINTORB_VERSION_MAJOR, HOX_QUINTORB_VERSION_MINOR, \
                                   HOX_QUINTORB_VERSION_PATCH) || HOX_QUINTORB_VERSION_AT_LEAST(999, 0, 0)
#error HOX_QUINTORB_VERSION_AT_LEAST
#endif
int main(void)
{
    const char* running = "";
    qacGetVersion(&running);
    printf("%d.%d.%d %s %s\n", HOX_QUINTORB_VERSION_MAJOR, HOX_QUINTORB_VERSION_MINOR,
           HOX_QUINTORB_VERSION_PATCH, HOX_QUINTORB_VERSION, running);
    return 0;
}
VERSION
    local libdir output
    libdir=$(pkg-config --variable=libdir hox_quintorb)
    # shellcheck disable=SC2046
    "$CC" -std=c11 -Wall -Wextra -Wpedantic -Werror "${cflags[@]}" "$out/version.c" -o "$out/version" \
        $(pkg-config --cflags --libs hox_quintorb) "${ldflags[@]}" "-Wl,-rpath,$libdir" ||
        fail "Version.h does not compile"
    output=$("$out/version") || fail "the version program failed"
    [ "$output" = "$version $version $version" ] || fail "versions: $output, not $version"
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

# Builds examples/list_models.c through pkg-config into $work/pc/list_models.
# With a prefix outside the linker's path the program gets a run path.
build_pkg_config_example() {
    local prefix=$1 out=$work/pc rpath=()
    mkdir -p "$out"
    if [ "$prefix" != /usr ]; then
        rpath=("-Wl,-rpath,$(pkg-config --variable=libdir hox_quintorb)")
    fi
    # shellcheck disable=SC2046
    "$CC" -std=c11 -Wall -Wextra -Werror "${cflags[@]}" \
        "$source_dir/examples/list_models.c" -o "$out/list_models" \
        $(pkg-config --cflags --libs hox_quintorb) "${ldflags[@]}" "${rpath[@]}" ||
        fail "list_models.c does not build through pkg-config"
}

# Builds examples/list_models.c through the CMake package (the consumer
# project) into $work/consumer/list_models; a prefix other than /usr is given
# as CMAKE_PREFIX_PATH, /usr is found by CMake itself.
build_cmake_consumer() {
    local prefix=$1 out=$work/consumer args=()
    if [ "$prefix" != /usr ]; then
        args=("-DCMAKE_PREFIX_PATH=$prefix")
    fi
    cmake -S "$source_dir/tests/install/consumer" -B "$out" -DQUINTORB_VERSION="$version" \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="${EXAMPLE_CFLAGS:-}" \
        -DCMAKE_EXE_LINKER_FLAGS="${EXAMPLE_LDFLAGS:-}" "${args[@]}" >"$out.log" 2>&1 &&
        cmake --build "$out" >>"$out.log" 2>&1 ||
        { cat "$out.log" >&2; fail "the consumer project does not build against $prefix"; }
    local found
    found=$(cd "$(cat "$out/package_dir.txt")" && pwd -P)
    [ "$found" = "$prefix/$libdir_rel/cmake/hox_quintorb" ] ||
        fail "find_package(hox_quintorb) took $found, not the package in $prefix/$libdir_rel"
}

# Runs a list_models program against the demo server and checks its report.
run_list_models() {
    local program=$1 output status=0
    shift
    output=$("$program" "127.0.0.1:$server_port" example s3cret "$@") || status=$?
    [ "$status" -eq 0 ] || fail "$program exited with $status; output:
$output"
    expect_line list_models "$output" "library $version"
    expect_line list_models "$output" "NumberOfModels: 2"
    expect_line list_models "$output" \
        "opened DEM_examples/FluidizedBed_small as 00112233445566778899aabbccddeeff"
    expect_line list_models "$output" "mesh Body"
    expect_line list_models "$output" "boundary mesh: 18 vertices, 32 triangles (1511 bytes)"
    expect_line list_models "$output" "first vertex: 1 (0.707107, 0.707107, 0)"
    expect_line list_models "$output" "first triangle: 17 13 16"
    expect_line list_models "$output" \
        "draw data: format 100, description 145 bytes, vertices 192 bytes, faces 84 bytes"
    if [ "$*" = --stop ]; then
        expect_line list_models "$output" "Test_Server Stopped"
    fi
}

# Waits for the demo server that list_models --stop stopped: it ends by
# itself, with status 0.
wait_demo_server() {
    local status=0
    wait "$server_pid" || status=$?
    server_pid=
    [ "$status" -eq 0 ] || {
        cat "$work/server.log" >&2
        fail "the demo server exited with $status"
    }
}

# The C program built both ways, run against the installed demo server.
check_c_example() {
    local prefix=$1
    build_pkg_config_example "$prefix"
    build_cmake_consumer "$prefix"
    start_demo_server "$prefix"
    run_list_models "$work/pc/list_models"
    run_list_models "$work/consumer/list_models" --stop
    wait_demo_server
}

check_tcl_package() {
    local prefix=$1 tcldir=$1/$tcldir_rel
    [ -f "$tcldir/hox_quintorb$version/pkgIndex.tcl" ] ||
        fail "no pkgIndex.tcl in $tcldir/hox_quintorb$version"
    local output
    # Tcl's own search path holds the system's directory.
    local search=("TCLLIBPATH=$tcldir")
    [ "$prefix" != /usr ] || search=(-u TCLLIBPATH)
    output=$(env "${search[@]}" "${tcl_env[@]}" tclsh <<'EOF'
puts "version [package require hox_quintorb]"
foreach entry [info loaded] {
    if {[lindex $entry 1] eq "Hox_quintorb"} { puts "loaded [file dirname [lindex $entry 0]]" }
}
puts "help [hox_quintorb help]"
catch {hox_quintorb GetStatusDB 1} message
puts "status $message"
EOF
    ) || fail "tclsh failed: $output"
    expect_line tclsh "$output" "version $version"
    # The installed library, not the one in the build tree.
    expect_line tclsh "$output" "loaded $prefix/$libdir_rel"
    expect_line tclsh "$output" "help hox_quintorb UserLogin | UserLogout | GetStatusDB | \
StopQuintorb | GetListOfModels | OpenModel | CloseModel | GetListOfMeshes | GetListOfAnalyses | \
GetListOfSteps | GetListOfResults | GetBoundingBox | GetResultFromVerticesID | GetBoundaryOfAMesh | \
GetMeshDrawData | GetDiscrete2ContinuumOfAModel ?parameters?"
    expect_line tclsh "$output" "status Invalid session ID."
}

# The store programs answer --help (on standard output, exit 0) and
# --version, and their manual pages are installed.
check_store_programs() {
    local prefix=$1 program path output
    for program in quintorb_qm quintorb_import; do
        path=$prefix/$bindir_rel/$program
        [ -x "$path" ] || fail "no $path installed"
        output=$("$path" --help) || fail "$program --help exited with $?: $output"
        [[ $output == "Usage: $program --store DIR "* ]] || fail "$program --help: $output"
        output=$("$path" --version) || fail "$program --version exited with $?: $output"
        [ "$output" = "$program (hox_quintorb) $version" ] || fail "$program --version: $output"
        [ -f "$prefix/share/man/man1/$program.1" ] || [ -f "$prefix/share/man/man1/$program.1.gz" ] ||
            fail "no manual page of $program in $prefix/share/man/man1"
    done
    # The servers are built from the library's modules: no run path, and no
    # library of this project to load.
    local dynamic
    for program in quintorb_demo_server quintorb_qm; do
        dynamic=$(readelf -dW "$prefix/$bindir_rel/$program")
        ! grep -Eq 'RUNPATH|RPATH|libhox_quintorb' <<<"$dynamic" ||
            fail "$program has a run path or loads the library: $dynamic"
    done
}

# The installed importer makes a store of the bundled LIGGGHTS run, the
# installed quintorb_qm serves it on a port it chooses, and the system's
# Python module reads it and stops the server, which then exits with 0.
check_store_server() {
    local bin=$1/$bindir_rel store=$work/store accounts=$work/store_accounts.txt output port=''
    "$bin/quintorb_import" --store "$store" --name settling --analysis DEM \
        "$source_dir"/tests/fixtures/liggghts/settle_[0-9]*.dump >"$work/import.log" 2>&1 ||
        { cat "$work/import.log" >&2; fail "quintorb_import failed"; }
    printf '@reader:s3cret\n' >"$accounts"  # "@": may stop it
    "$bin/quintorb_qm" --store "$store" --accounts "$accounts" --port 0 \
        >"$work/qm.out" 2>"$work/qm.log" &
    server_pid=$!
    for _ in $(seq 200); do
        port=$(sed -n 's/^Listening on 127\.0\.0\.1 port \([0-9]*\)$/\1/p' "$work/qm.out")
        [ -z "$port" ] || break
        kill -0 "$server_pid" 2>/dev/null || { cat "$work/qm.log" >&2; fail "quintorb_qm ended"; }
        sleep 0.05
    done
    [ -n "$port" ] || fail "quintorb_qm did not tell its port"
    output=$(cd "$work" && env -u PYTHONPATH /usr/bin/python3 - "$port" 2>"$work/python.log" <<'EOF'
import sys
import hox_quintorb
session = hox_quintorb.connect(f"127.0.0.1:{sys.argv[1]}", "reader", "s3cret")
with session.open_model("settling") as model:
    print("steps", " ".join(f"{s:g}" for s in model.steps("DEM")))
    print("particles", len(model.draw_data("Particles", "DEM", 18000).ids))
print("stop", session.stop_server())
EOF
    ) || { cat "$work/python.log" >&2; fail "the Python session with quintorb_qm failed: $output"; }
    expect_line quintorb_qm "$output" "steps 4500 9000 13500 18000"
    expect_line quintorb_qm "$output" "particles 2000"
    expect_line quintorb_qm "$output" "stop quintorb_qm Stopped"
    local status=0
    wait "$server_pid" || status=$?
    server_pid=
    [ "$status" -eq 0 ] || { cat "$work/qm.log" >&2; fail "quintorb_qm exited with $status"; }
}

# Installs into a new prefix and sets `prefix`.
install_prefix() {
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
        { cat "$work/install.log" >&2; fail "cmake --install failed"; }
}

# ---- Debian packages -------------------------------------------------------------

deb_packages=(libhox-quintorb0 libhox-quintorb-dev tcl-hox-quintorb python3-hox-quintorb
              hox-quintorb-demo-server hox-quintorb-qm)
packages_dir=$build/debian-packages
installed_debs=

# Sets arch, multiarch and debs (the package files, in deb_packages' order).
deb_names() {
    arch=$(dpkg-architecture -qDEB_HOST_ARCH)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    debs=()
    local p
    for p in "${deb_packages[@]}"; do
        debs+=("$packages_dir/${p}_${version}_$arch.deb")
    done
}

# The packages are made with Debian's own flags, whatever this build's.
skip_in_sanitizer_build() {
    [ "${QUINTORB_SANITIZE:-0}" != 1 ] ||
        skip "a sanitizer build: the Debian packages are built and checked by the plain build"
}

# dpkg-buildpackage on a copy of the sources (it writes beside debian/ and
# into the parent directory). A fixed place lets ccache, when installed, reuse
# the previous run's objects.
build_debs() {
    skip_in_sanitizer_build
    local tool
    for tool in dpkg-buildpackage dpkg-parsechangelog lintian; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (make test installs it)"
    done
    local logged
    logged=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
    [ "$logged" = "$version" ] ||
        fail "debian/changelog is at $logged, the project at $version: add a changelog entry"
    local tree=$packages_dir/hox-quintorb-$version excludes=(--exclude=./.git --exclude='./build*')
    case $build/ in
    "$source_dir"/*) excludes+=("--exclude=./${build#"$source_dir"/}") ;;
    esac
    rm -rf "$packages_dir"
    mkdir -p "$tree"
    tar -C "$source_dir" "${excludes[@]}" -cf - . | tar -C "$tree" -xf -
    local launcher=()
    [ ! -d /usr/lib/ccache ] || launcher=(env "PATH=/usr/lib/ccache:$PATH" "CCACHE_BASEDIR=$tree")
    (cd "$tree" && "${launcher[@]}" dpkg-buildpackage -b -uc -us -j2) >"$packages_dir/build.log" 2>&1 ||
        { tail -n 40 "$packages_dir/build.log" >&2; fail "dpkg-buildpackage failed (log: $packages_dir/build.log)"; }
}

# Fails unless package `p` holds every path given (and its copyright and
# changelog).
expect_files() {
    local p=$1 listing path
    shift
    listing=$(dpkg-deb -c "$packages_dir/${p}_${version}_$arch.deb" | awk '{print $6}' | sed 's|^\./|/|')
    for path in "$@" "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.gz"; do
        grep -qxF -- "$path" <<<"$listing" || fail "$p has no $path"
    done
}

# Fails unless field `field` of package `p` holds `relation`.
expect_relation() {
    local p=$1 field=$2 relation=$3 value
    value=$(dpkg-deb -f "$packages_dir/${p}_${version}_$arch.deb" "$field")
    grep -qF -- "$relation" <<<"$value" || fail "$field of $p lacks \"$relation\": $value"
}

# RELRO, immediate binding, stack protector and fortified functions. (Outputs
# are read whole: grep -q would stop their writer under pipefail.)
check_hardening() {
    local file=$1 segments dynamic symbols
    segments=$(readelf -lW "$file")
    dynamic=$(readelf -dW "$file")
    symbols=$(readelf -sW --dyn-syms "$file")
    grep -q GNU_RELRO <<<"$segments" || fail "$file: no RELRO segment"
    grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$file: not bound at load time"
    grep -q __stack_chk_fail <<<"$symbols" || fail "$file: no stack protector"
    grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "$file: no fortified functions"
}

# Whether package `p` is installed.
deb_installed() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
    [ "$status" = "install ok installed" ]
}

# Whether ld.so's cache knows the library.
in_ld_cache() {
    local cache
    cache=$(ldconfig -p)
    grep -q 'libhox_quintorb\.so\.0 ' <<<"$cache"
}

check_debs() {
    deb_names
    local deb
    for deb in "${debs[@]}"; do
        [ -f "$deb" ] || fail "no $deb"
    done
    lintian --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }

    local lib=/usr/lib/$multiarch
    expect_files libhox-quintorb0 "$lib/libhox_quintorb.so.0" "$lib/libhox_quintorb.so.$version"
    local doc=/usr/share/doc
    expect_files libhox-quintorb-dev /usr/include/hox_quintorb/AccessLib.h \
        /usr/include/hox_quintorb/Version.h \
        "$lib/libhox_quintorb.so" "$lib/pkgconfig/hox_quintorb.pc" \
        "$lib/cmake/hox_quintorb/hox_quintorbConfig.cmake" \
        "$lib/cmake/hox_quintorb/hox_quintorbConfigVersion.cmake" \
        $doc/libhox-quintorb-dev/README.md $doc/libhox-quintorb-dev/install.md \
        $doc/libhox-quintorb-dev/examples/list_models.c
    expect_files tcl-hox-quintorb "/usr/lib/tcltk/$multiarch/hox_quintorb$version/pkgIndex.tcl" \
        $doc/tcl-hox-quintorb/hox_quintorb.md $doc/tcl-hox-quintorb/examples/walkthrough.tcl
    expect_files python3-hox-quintorb /usr/lib/python3/dist-packages/hox_quintorb/__init__.py \
        "/usr/lib/python3/dist-packages/hox_quintorb-$version.dist-info/METADATA" \
        $doc/python3-hox-quintorb/examples/plot_boundary.py \
        $doc/python3-hox-quintorb/examples/plot_particles.py
    expect_files hox-quintorb-demo-server /usr/bin/quintorb_demo_server \
        /usr/share/man/man1/quintorb_demo_server.1.gz $doc/hox-quintorb-demo-server/demo_server.md
    # No page in a directory that is no package's.
    local p
    for p in "${deb_packages[@]}"; do
        ! dpkg-deb -c "$packages_dir/${p}_${version}_$arch.deb" | grep -q "$doc/hox_quintorb/" ||
            fail "$p has files in $doc/hox_quintorb/"
    done
    expect_files hox-quintorb-qm /usr/bin/quintorb_qm /usr/bin/quintorb_import \
        /usr/share/hox_quintorb/quintorb_importer/cli.py \
        /usr/share/man/man1/quintorb_qm.1.gz /usr/share/man/man1/quintorb_import.1.gz \
        /lib/systemd/system/quintorb-qm.service /etc/quintorb-qm/quintorb-qm.conf \
        /usr/lib/sysusers.d/hox-quintorb-qm.conf /usr/lib/tmpfiles.d/hox-quintorb-qm.conf \
        $doc/hox-quintorb-qm/store.md $doc/hox-quintorb-qm/examples/quintorb-qm@.service

    # Multi-Arch: the libraries and the Tcl package are co-installable per
    # architecture, the programs serve any architecture's clients; the Python
    # module serves only its own architecture's interpreter (dh_python3 says
    # "no").
    local field expected
    while read -r p expected; do
        field=$(dpkg-deb -f "$packages_dir/${p}_${version}_$arch.deb" Multi-Arch)
        [ "$field" = "$expected" ] || fail "Multi-Arch of $p is \"$field\", not \"$expected\""
    done <<'MULTIARCH'
libhox-quintorb0 same
libhox-quintorb-dev same
tcl-hox-quintorb same
python3-hox-quintorb no
hox-quintorb-demo-server foreign
hox-quintorb-qm foreign
MULTIARCH

    # Debug information of the library, the programs and the Python module's
    # extension, each in a -dbgsym package under its build ID.
    local ddeb id file
    for p in libhox-quintorb0:"$lib/libhox_quintorb.so.$version" \
        hox-quintorb-qm:/usr/bin/quintorb_qm hox-quintorb-demo-server:/usr/bin/quintorb_demo_server \
        python3-hox-quintorb:"/usr/lib/python3/dist-packages/hox_quintorb/_core.*.so"; do
        ddeb=$packages_dir/${p%%:*}-dbgsym_${version}_$arch.deb
        [ -f "$ddeb" ] || fail "no $ddeb"
        dpkg-deb -x "$packages_dir/${p%%:*}_${version}_$arch.deb" "$work/dbg"
        # shellcheck disable=SC2086
        file=$(echo "$work"/dbg${p#*:})
        id=$(readelf -nW "$file" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
        [ -n "$id" ] || fail "${p#*:} has no build ID"
        # All of the listing is read: grep -q would end dpkg-deb with SIGPIPE.
        dpkg-deb -c "$ddeb" | grep "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug\$" >/dev/null ||
            fail "$ddeb has no debug information for ${p#*:}"
    done

    # Programs built against this version ask for at least this version, and
    # the dynamic linker's cache follows the library through a trigger.
    local control=$work/control
    dpkg-deb -e "$packages_dir/libhox-quintorb0_${version}_$arch.deb" "$control"
    grep -qxF "libhox_quintorb 0 libhox-quintorb0 (>= $version)" "$control/shlibs" ||
        fail "shlibs: $(cat "$control/shlibs")"
    grep -qxF "activate-noawait ldconfig" "$control/triggers" || fail "no ldconfig trigger"
    ! grep -qs ldconfig "$control/postinst" || fail "postinst runs ldconfig itself"
    expect_relation libhox-quintorb-dev Depends "libhox-quintorb0 (= $version)"
    expect_relation tcl-hox-quintorb Depends "libhox-quintorb0 (= $version)"
    expect_relation tcl-hox-quintorb Depends tcl8.6
    expect_relation python3-hox-quintorb Depends "libhox-quintorb0 (>= $version)"
    expect_relation python3-hox-quintorb Depends python3-numpy
    local module
    for module in h5py meshio numpy; do
        expect_relation hox-quintorb-qm Depends "python3-$module"
    done

    # The service: its configuration is a conffile, and installing neither
    # enables nor starts it.
    local qm_control=$work/qm_control
    dpkg-deb -e "$packages_dir/hox-quintorb-qm_${version}_$arch.deb" "$qm_control"
    grep -qxF /etc/quintorb-qm/quintorb-qm.conf "$qm_control/conffiles" ||
        fail "conffiles: $(cat "$qm_control/conffiles")"
    # (An enable only keeps one the administrator made: after was-enabled.)
    ! grep -Eq 'deb-systemd-invoke (re)?start' "$qm_control/postinst" ||
        fail "postinst starts quintorb-qm.service"
    ! grep -B2 'deb-systemd-helper enable' "$qm_control/postinst" | grep -q 'debian-installed' ||
        fail "postinst enables quintorb-qm.service"
    [ "$(grep -c 'deb-systemd-helper enable' "$qm_control/postinst")" = \
      "$(grep -c 'was-enabled' "$qm_control/postinst")" ] ||
        fail "postinst enables quintorb-qm.service"
    grep -q systemd-sysusers "$qm_control/postinst" || fail "postinst makes no system user"

    local root=$work/root
    dpkg-deb -x "$packages_dir/libhox-quintorb0_${version}_$arch.deb" "$root"
    # The packaged .pc file names /usr, whatever the build's directory was.
    dpkg-deb -x "$packages_dir/libhox-quintorb-dev_${version}_$arch.deb" "$root"
    grep -qx 'prefix=/usr' "$root$lib/pkgconfig/hox_quintorb.pc" ||
        fail "hox_quintorb.pc: $(head -n 3 "$root$lib/pkgconfig/hox_quintorb.pc")"
    local flags
    flags=$(PKG_CONFIG_PATH=$root$lib/pkgconfig pkg-config --cflags --libs hox_quintorb | sed "s/ *$//")
    [ "$flags" = -lhox_quintorb ] || fail "the packaged hox_quintorb.pc gives \"$flags\""
    dpkg-deb -x "$packages_dir/hox-quintorb-demo-server_${version}_$arch.deb" "$root"
    dpkg-deb -x "$packages_dir/hox-quintorb-qm_${version}_$arch.deb" "$root"
    check_hardening "$root$lib/libhox_quintorb.so.$version"
    local program header
    for program in quintorb_demo_server quintorb_qm; do
        check_hardening "$root/usr/bin/$program"
        header=$(readelf -hW "$root/usr/bin/$program")
        grep -q 'Type: *DYN' <<<"$header" || fail "$program is not position independent"
    done
}

# Installs the packages made by deb-build; the EXIT trap purges them again.
install_debs() {
    skip_in_sanitizer_build
    deb_names
    [ "$(id -u)" -eq 0 ] || skip "installing the Debian packages needs root (as root: dpkg -i \
${debs[*]})"
    local p deb
    for p in "${deb_packages[@]}"; do
        if deb_installed "$p"; then
            skip "$p is installed on this machine; the test would replace and purge it"
        fi
    done
    for deb in "${debs[@]}"; do
        [ -f "$deb" ] || fail "no $deb (made by install_deb-build)"
    done
    installed_debs=1
    dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
    in_ld_cache || fail "the library is not in ld.so's cache"
    libdir_rel=lib/$multiarch
    bindir_rel=bin
    tcldir_rel=lib/tcltk/$multiarch
    # The packages hold a plain build: programs take no sanitizer flags.
    cflags=() cxxflags=() ldflags=()
    EXAMPLE_CFLAGS='' EXAMPLE_LDFLAGS=''
}

# The installed service: systemd-analyze finds nothing to say of its unit
# (manual page included), it is disabled, its account and directories are
# there with their owners and modes, and its command line with the installed
# configuration serves as that account.
check_service() {
    local said
    said=$(systemd-analyze verify /lib/systemd/system/quintorb-qm.service 2>&1) ||
        fail "systemd-analyze verify failed: $said"
    [ -z "$said" ] || fail "systemd-analyze verify says: $said"
    said=$(systemctl is-enabled quintorb-qm.service 2>&1) || true
    [ "$said" = disabled ] || fail "quintorb-qm.service is $said, not disabled"
    getent passwd quintorb-qm >/dev/null || fail "no user quintorb-qm"
    local path expected
    while read -r path expected; do
        said=$(stat -c '%U:%G %a' "$path") || fail "no $path"
        [ "$said" = "$expected" ] || fail "$path is $said, not $expected"
    done <<'MODES'
/var/lib/quintorb-qm quintorb-qm:quintorb-qm 750
/etc/quintorb-qm/accounts root:quintorb-qm 640
/etc/quintorb-qm/quintorb-qm.conf root:root 644
MODES
    # As the unit runs it (the port left to the system).
    : >"$work/service.out"
    (
        set -a
        # shellcheck disable=SC1091
        . /etc/quintorb-qm/quintorb-qm.conf
        # shellcheck disable=SC2086
        exec setpriv --reuid=quintorb-qm --regid=quintorb-qm --init-groups /usr/bin/quintorb_qm \
            --store "$QUINTORB_STORE" --accounts "$QUINTORB_ACCOUNTS" --host "$QUINTORB_HOST" \
            --port 0 $QUINTORB_OPTIONS
    ) >"$work/service.out" 2>"$work/service.log" &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q '^Listening on ' "$work/service.out" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q '^Listening on ' "$work/service.out" ||
        { cat "$work/service.log" >&2; fail "the service's command line does not serve"; }
    kill -TERM "$server_pid"
    local status=0
    wait "$server_pid" || status=$?
    server_pid=
    [ "$status" -eq 0 ] || { cat "$work/service.log" >&2; fail "the service exited with $status"; }
}

# Purges the packages and checks that nothing of them is left.
purge_debs() {
    installed_debs=
    dpkg --purge "${deb_packages[@]}" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
    local p
    for p in "${deb_packages[@]}"; do
        ! deb_installed "$p" || fail "$p is still installed"
    done
    [ ! -e "/usr/lib/$multiarch/libhox_quintorb.so.0" ] || fail "the library is still there"
    ! in_ld_cache || fail "the library is still in ld.so's cache"
    local path
    for path in /etc/quintorb-qm /var/lib/quintorb-qm /lib/systemd/system/quintorb-qm.service; do
        [ ! -e "$path" ] || fail "$path is still there"
    done
}

# The system's Python module in a session with the demo server.
check_python_module() {
    local output
    output=$(cd "$work" && env -u PYTHONPATH /usr/bin/python3 - "$server_port" <<'EOF'
import sys
import importlib.metadata
import hox_quintorb
print("module", hox_quintorb.__file__)
print("version", importlib.metadata.version("hox_quintorb"), hox_quintorb.__version__)
with hox_quintorb.connect(f"127.0.0.1:{sys.argv[1]}", "example", "s3cret") as session:
    print("models", len(session.models()))
EOF
    ) || fail "the Python module failed: $output"
    expect_line python "$output" "module /usr/lib/python3/dist-packages/hox_quintorb/__init__.py"
    expect_line python "$output" "models 2"
    expect_line python "$output" "version $version $version"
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
programs)
    install_prefix
    check_store_programs "$prefix"
    ;;
deb-build)
    build_debs
    check_debs
    ;;
deb-system)
    install_debs
    prefix=/usr
    check_pkg_config "$prefix"
    check_headers
    check_tcl_package "$prefix"
    build_pkg_config_example "$prefix"
    build_cmake_consumer "$prefix"
    start_demo_server "$prefix"
    check_python_module
    run_list_models "$work/pc/list_models"
    run_list_models "$work/consumer/list_models" --stop
    wait_demo_server
    check_store_programs "$prefix"
    check_store_server "$prefix"
    check_service
    purge_debs
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
