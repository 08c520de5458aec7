#!/usr/bin/env bash
# One module's boundary: each header of a module it does not link must be out
# of its reach (not found, even from a source beside its own), and its own
# headers must compile together with what it links.
# Usage: boundaries.sh <compiler> <flags file> <own folder> <own headers> <foreign headers>
# (header lists separated by ';').
set -uo pipefail
compiler=$1 flags=$2 folder=$3
IFS=';' read -r -a own <<<"$4"
IFS=';' read -r -a foreign <<<"$5"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The compiler's own system folder stays out of -I, as in the build: given
# there, it would come before the C++ library's wrappers of the C headers.
grep -vx -- '-I/usr/include' "$flags" >"$work/flags"

# A probe sits beside the module's sources: quoted includes look there first.
compile() {
    "$compiler" -fsyntax-only -x c++ -std=c++17 -iquote "$folder" @"$work/flags" "$1" 2>"$work/err"
}

{
    for header in "${own[@]}"; do [ -n "$header" ] && printf '#include "%s"\n' "$(basename "$header")"; done
} >"$work/own.cpp"
if ! compile "$work/own.cpp"; then
    echo "FAIL: the module's own headers do not compile with what it links:" >&2
    cat "$work/err" >&2
    failed=1
fi

for header in "${foreign[@]}"; do
    [ -n "$header" ] || continue
    name=$(basename "$header")
    printf '#include "%s"\n' "$name" >"$work/probe.cpp"
    if compile "$work/probe.cpp"; then
        echo "FAIL: $header is within reach of a module that does not link its module" >&2
        failed=1
    elif ! grep -q "$name: No such file or directory" "$work/err"; then
        echo "FAIL: including $name failed for another reason than not finding it:" >&2
        cat "$work/err" >&2
        failed=1
    fi
done
[ "$failed" = 0 ] && echo "${#foreign[@]} headers of other modules out of reach; own headers compile"
exit "$failed"
