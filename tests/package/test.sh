#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as Debian's tools judge them: lintian finds no error and
# no warning; a second build of the same sources in another directory gives
# the same bytes; amd64 and armel install side by side (Multi-Arch: same) into
# a scratch dpkg root that has armel and its C library, and not without; the library's ABI is the baseline's (abidiff), and the
# ABI check catches a changed parameter type.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

scripts/deps.sh lintian abigail-tools dpkg-dev git

checks=package-test
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
scripts/package.sh >/dev/null
debs=(build/packages/*.deb)
[ ${#debs[@]} -ge 4 ] || fail "expected at least four packages, have: ${debs[*]}"

# --- lintian: errors and warnings fail; pedantic and informational tags are
# shown too, for information.
echo "=== lintian"
rc=0
# lintian leaves its ELF index files in TMPDIR: give it a scratch one.
lintian_tmp=$(mktemp -d "$PWD/build/lintian-tmp.XXXXXX")
lintian_out=$(TMPDIR=$lintian_tmp lintian --pedantic --display-info --fail-on error,warning \
    "${debs[@]}" 2>&1) || rc=$?
rm -rf "$lintian_tmp"
lintian_out=$(grep -v '^running with root privileges is not recommended!$' <<<"$lintian_out" || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
[ "$rc" -eq 0 ] || fail "lintian (exit $rc)"
ok "lintian --pedantic --display-info --fail-on error,warning: $(basename -a "${debs[@]}" | tr '\n' ' ')"

# --- The collector's side: every file of contrib/rsyslog, whatever is
# there, in a package of its own for all architectures.
collector=(build/packages/trelvo-collector_*_all.deb)
[ -f "${collector[0]}" ] || fail "no trelvo-collector package"
[ "$(dpkg-deb -f "${collector[0]}" Architecture)" = all ] &&
    [ "$(dpkg-deb -f "${collector[0]}" Depends)" = "rsyslog, rsyslog-relp" ] ||
    fail "trelvo-collector: $(dpkg-deb -f "${collector[0]}" Architecture Depends)"
holds=$(dpkg-deb -c "${collector[0]}" | awk '$1 !~ /^d/ {print $6}')
for f in contrib/rsyslog/*; do
    grep -Eq "^\./(usr/share/trelvo/rsyslog|lib/systemd/system)/${f##*/}\$" <<<"$holds" ||
        fail "trelvo-collector lacks $f"
done
# The tier's user: its sysusers.d entry, made by the postinst.
grep -qx '\./usr/lib/sysusers\.d/trelvo-collector\.conf' <<<"$holds" &&
    dpkg-deb -I "${collector[0]}" postinst | grep -q 'systemd-sysusers trelvo-collector\.conf' ||
    fail "trelvo-collector has no sysusers.d entry or no postinst that makes its user"
for arch in amd64 armel; do
    tools=(build/packages/trelvo-tools_*_"$arch".deb)
    holds=$(dpkg-deb -c "${tools[0]}")
    grep -q '^-rwxr-xr-x .* \./usr/share/trelvo/init/trelvo-forward$' <<<"$holds" &&
        grep -q ' \./usr/share/trelvo/lnav/trelvo\.json$' <<<"$holds" ||
        fail "$arch: trelvo-tools lacks the init script or the lnav format"
    dpkg-deb -I "${tools[0]}" postrm | grep -q 'rm -rf /var/lib/trelvo' ||
        fail "$arch: trelvo-tools has no postrm that purges the state"
done
ok "trelvo-collector (all) holds all $(find contrib/rsyslog -type f | wc -l) files of contrib/rsyslog and its user's sysusers.d entry; trelvo-tools the init script, the lnav format and a postrm"

# --- What glibc trelvo-cat needs, as the README's table says it: each
# trelvo-tools package's libc6 dependency, and the newest GLIBC_ version its
# program needs.
echo "=== glibc of trelvo-cat"
for arch in amd64 armel; do
    deb=(build/packages/trelvo-tools_*_"$arch".deb)
    [ -f "${deb[0]}" ] || fail "no trelvo-tools package for $arch"
    row=$(grep -E "^\| .*the $arch \`trelvo-tools\` \|" README.md) || fail "README: no glibc row for the $arch trelvo-tools"
    needs=$(sed -n 's/^| [^|]* | `GLIBC_\([0-9.]*\)` |.*/\1/p' <<<"$row")
    depends=$(sed -n 's/^| [^|]* | [^|]* | `\(libc6 ([^`]*)\)` |.*/\1/p' <<<"$row")
    actual=$(dpkg-deb -f "${deb[0]}" Depends | tr ',' '\n' | sed -n 's/^ *\(libc6 ([^)]*)\).*/\1/p')
    [ -n "$needs" ] && [ "$depends" = "$actual" ] ||
        fail "$arch: README says trelvo-tools needs GLIBC_$needs, '$depends'; the package depends on '$actual'"
    readelf=readelf
    [ "$arch" = amd64 ] || readelf=arm-linux-gnueabi-readelf
    unpacked=$root/build/glibc-check-$arch
    rm -rf "$unpacked" && dpkg-deb -x "${deb[0]}" "$unpacked"
    newest=$("$readelf" -V "$unpacked/usr/bin/trelvo-cat" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
    # TLS: OpenSSL's libraries, dynamically, and libssl3 from dpkg-shlibdeps.
    needed=$("$readelf" -d "$unpacked/usr/bin/trelvo-cat" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
        grep -v '^ld-linux' | sort | tr '\n' ' ')
    [ "$needed" = "libc.so.6 libcrypto.so.3 libssl.so.3 " ] || fail "$arch: trelvo-cat needs $needed"
    dpkg-deb -f "${deb[0]}" Depends | tr ',' '\n' | grep -Eq '^ *libssl3 \(>= 3' ||
        fail "$arch: trelvo-tools does not depend on libssl3: $(dpkg-deb -f "${deb[0]}" Depends)"
    [ "$newest" = "GLIBC_$needs" ] || fail "$arch: trelvo-cat needs $newest, the README says GLIBC_$needs"
    rm -rf "$unpacked"
    ok "$arch: trelvo-cat needs $newest and trelvo-tools depends on $actual, as the README says"
done

# --- Reproducible: the same sources built in another directory.
echo "=== reproducibility"
copy=$root/build/repro
rm -rf "$copy" && mkdir -p "$copy"
tests/lib/copy-tree.sh "$copy"
(cd "$copy" && scripts/package.sh >/dev/null)
for deb in "${debs[@]}"; do
    cmp -s "$deb" "$copy/$deb" || fail "$(basename "$deb") differs between two builds"
done
ok "two package builds of the same sources are byte-identical (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
rm -rf "$copy"

# --- Multi-Arch: both architectures in one dpkg root, as a cross sysroot
# has them, and what it takes, as the README says: armel as a foreign
# architecture and the armel C library.  Stand-ins for libc6 let dpkg check
# the dependencies.
echo "=== Multi-Arch"
dpkgroot=$root/build/dpkg-root
rm -rf "$dpkgroot" "$root/build/libc6-stand-in"
mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates"
touch "$dpkgroot/var/lib/dpkg/status"
for arch in amd64 armel; do
    stand_in=$root/build/libc6-stand-in/$arch
    mkdir -p "$stand_in/DEBIAN"
    printf '%s\n' "Package: libc6" "Version: 2.36-9" "Architecture: $arch" "Multi-Arch: same" \
        "Maintainer: nobody <nobody@localhost>" "Description: stand-in for the C library" \
        >"$stand_in/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$stand_in" "$root/build/libc6-stand-in/libc6_$arch.deb" >/dev/null
done
in_root() { dpkg --root="$dpkgroot" "$@"; }
status_of() { dpkg-query --root="$dpkgroot" -W -f='${Status}' "$1" 2>/dev/null || true; }
in_root -i "$root"/build/libc6-stand-in/libc6_amd64.deb >/dev/null
armel_lib=(build/packages/libtrelvo_*_armel.deb)
# An amd64 system as it comes: the armel package is refused.
out=$(in_root -i "${armel_lib[0]}" 2>&1) && fail "armel installed on a plain amd64 root"
grep -q 'package architecture (armel) does not match system (amd64)' <<<"$out" ||
    fail "armel on a plain amd64 root: $out"
# armel added, its C library not: unpacked, not configured.
in_root --add-architecture armel
out=$(in_root -i "${armel_lib[0]}" 2>&1) && fail "armel configured without libc6:armel"
[ "$(status_of libtrelvo:armel)" = "install ok unpacked" ] && grep -q 'dependency problems - leaving unconfigured' <<<"$out" ||
    fail "armel without libc6:armel: $(status_of libtrelvo:armel): $out"
# With it, both architectures install side by side.
in_root -i "$root"/build/libc6-stand-in/libc6_armel.deb >/dev/null
in_root --configure -a >/dev/null
in_root -i build/packages/libtrelvo_*.deb build/packages/libtrelvo-dev_*.deb >/dev/null 2>&1 ||
    in_root -i build/packages/libtrelvo_*.deb build/packages/libtrelvo-dev_*.deb ||
    fail "libtrelvo and libtrelvo-dev of amd64 and armel do not install side by side"
installed=$(dpkg-query --root="$dpkgroot" -W -f='${Package}:${Architecture} ${Status}\n' 'libtrelvo*' | sort)
expected="libtrelvo-dev:amd64 install ok installed
libtrelvo-dev:armel install ok installed
libtrelvo:amd64 install ok installed
libtrelvo:armel install ok installed"
[ "$installed" = "$expected" ] || fail "dpkg root holds: $installed"
for lib in usr/lib/x86_64-linux-gnu/libtrelvo.so usr/lib/arm-linux-gnueabi/libtrelvo.so \
    usr/lib/x86_64-linux-gnu/pkgconfig/trelvo.pc usr/lib/arm-linux-gnueabi/pkgconfig/trelvo.pc; do
    [ -f "$dpkgroot/$lib" ] || fail "no $lib in the dpkg root"
done
ok "armel on amd64: refused without the foreign architecture, unconfigured without libc6:armel, with both libtrelvo and libtrelvo-dev of amd64 and armel side by side"
rm -rf "$dpkgroot" "$root/build/libc6-stand-in"

# --- ABI against the baselines, and the check catching a changed type.
echo "=== ABI"
tests/abi/diff.sh || fail "the ABI differs from the baseline"
ok "abidiff: the ABI of both architectures is the baseline's"
tests/abi/diff.sh --self-test || fail "abidiff missed a changed parameter type"
ok "abidiff catches a changed parameter type"

checks_done
