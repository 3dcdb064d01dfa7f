#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's ABI against the baselines in tests/abi/ (abidw of the package
# builds, which carry debug information, one per architecture).
#
# usage: abi-diff.sh            compare build/pkg-<arch>/libtrelvo.so with the baselines
#        abi-diff.sh --update   renew the baselines from those libraries (an ABI change
#                               on purpose: also version the changed functions)
#        abi-diff.sh --self-test  build a copy whose trelvo_filesize takes a long and
#                               show that the comparison fails on it
# Run scripts/package.sh first.  Exit status 1 when the ABI differs.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

scripts/deps.sh abigail-tools

baseline() { echo "tests/abi/libtrelvo-$1.abi"; }
# The ABI the public header declares: internal types stay out, as do the
# paths and lines of the build, which are not part of the ABI.
dump() {
    abidw --headers-dir include --drop-private-types --drop-undefined-syms --no-elf-needed --no-corpus-path \
        --no-comp-dir-path --no-show-locs --out-file "$2" "$1"
}
mkdir -p build/abi

case ${1:-} in
--update)
    mkdir -p tests/abi
    for arch in amd64 armel; do
        dump "build/pkg-$arch/libtrelvo.so" "$(baseline "$arch")"
        echo "abi-diff: wrote $(baseline "$arch")"
    done
    ;;
--self-test)
    # A copy of the sources with one parameter type changed, built as the
    # amd64 package build builds the library.
    copy=$root/build/abi-self-test
    rm -rf "$copy" && mkdir -p "$copy"
    tests/lib/copy-tree.sh "$copy"
    sed -i 's/int trelvo_filesize(int limit)/int trelvo_filesize(long limit)/' \
        "$copy/include/trelvo.h" "$copy/src/logger.cpp"
    grep -q 'trelvo_filesize(long limit)' "$copy/src/logger.cpp" ||
        { echo "abi-diff: self-test could not change trelvo_filesize" >&2; exit 2; }
    (
        eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
        export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
        # No -Werror: the narrowing the change brings is the point.
        cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE=None -DTRELVO_BUILD_TESTS=OFF \
            -DTRELVO_BUILD_EXAMPLES=OFF -DTRELVO_WERROR=OFF >/dev/null
        cmake --build "$copy/build" --target trelvo -j "$(nproc)" >"$copy/build.log" 2>&1 ||
            { cat "$copy/build.log" >&2; exit 2; }
    )
    rc=0
    dump "$copy/build/libtrelvo.so" build/abi/self-test.abi
    report=$(abidiff "$(baseline amd64)" build/abi/self-test.abi) || rc=$?
    if [ "$rc" -ne 0 ] && grep -q "trelvo_filesize" <<<"$report" &&
        grep -q "type name changed from 'int' to 'long int'" <<<"$report"; then
        echo "ok: abidiff fails (exit $rc) on trelvo_filesize(long):"
        grep -E "trelvo_filesize|type name changed" <<<"$report" | sed 's/^/    /'
    else
        echo "abi-diff: FAIL: abidiff (exit $rc) missed the changed parameter type:" >&2
        echo "$report" >&2
        exit 1
    fi
    ;;
'')
    fail=0
    for arch in amd64 armel; do
        rc=0
        dump "build/pkg-$arch/libtrelvo.so" "build/abi/libtrelvo-$arch.abi"
        report=$(abidiff "$(baseline "$arch")" "build/abi/libtrelvo-$arch.abi") || rc=$?
        if [ "$rc" -eq 0 ]; then
            echo "ok: $arch: the ABI is the baseline's ($(baseline "$arch"))"
        else
            echo "abi-diff: FAIL: $arch: the ABI differs from $(baseline "$arch") (abidiff exit $rc):" >&2
            echo "$report" >&2
            echo "abi-diff: an ABI change on purpose needs a new version node and tests/abi/diff.sh --update" >&2
            fail=1
        fi
    done
    exit $fail
    ;;
*)
    sed -n '4,10p' "$0" >&2
    exit 2
    ;;
esac
