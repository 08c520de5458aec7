#!/usr/bin/env bash
# The library exports exactly its documented names: every function declared
# QAC_EXPORT in AccessLib.h, the Tcl package's entry and its four default
# host-array functions (src/host_arrays.h), and the exported data g_clients,
# g_apiTraceFile and G_DemoServer; and the Debian symbols file
# (debian/libhox-quintorb0.symbols) lists exactly these.
#
#   exported_symbols.sh LIBRARY SOURCE_DIR
set -euo pipefail
library=$1
source_dir=$2

documented=$(
    {
        grep -oE '^QAC_EXPORT [^(]*\bqac[A-Za-z0-9]+\(' "$source_dir/AccessLib/AccessLib.h" |
            grep -oE 'qac[A-Za-z0-9]+\(' | tr -d '('
        grep -oE '^QUINTORB_HOST_ARRAY_API [^(]*\bTcl_[A-Za-z]+\(' "$source_dir/src/host_arrays.h" |
            grep -oE 'Tcl_[A-Za-z]+\(' | tr -d '('
        printf '%s\n' Hox_quintorb_Init g_clients g_apiTraceFile G_DemoServer
    } | sort -u
)
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | sort -u)

# The calls the faces are built on are among them (a lost QAC_EXPORT would drop
# a name from both lists alike).
for name in qacCancel qacSetProgressHandler qacGetResultComponentCount qacGetMeshDrawDataMagic \
    qacCopyBoundaryMesh; do
    if ! grep -qx "$name" <<<"$exported"; then
        echo "FAIL: $name is not exported" >&2
        exit 1
    fi
done

if [ "$exported" != "$documented" ]; then
    echo "FAIL: the exported names differ from the documented ones (< exported, > documented):" >&2
    diff <(echo "$exported") <(echo "$documented") >&2 || true
    exit 1
fi
# The Debian build refuses a difference too (dpkg-gensymbols -c4), but only
# when the packages are built.
listed=$(sed -n 's/^ \([A-Za-z_0-9]*\)@Base .*/\1/p' "$source_dir/debian/libhox-quintorb0.symbols" | sort -u)
if [ "$exported" != "$listed" ]; then
    echo "FAIL: debian/libhox-quintorb0.symbols differs (< exported, > listed there):" >&2
    diff <(echo "$exported") <(echo "$listed") >&2 || true
    exit 1
fi
echo "PASS: $(wc -l <<<"$exported") exported names, all documented and in the symbols file"
