#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages, for amd64 and armel, into build/packages/:
#   libtrelvo      the library (Multi-Arch: same)
#   libtrelvo-dev  header, CMake package, pkg-config file, man pages (Multi-Arch: same)
#   trelvo-tools   trelvo-cat, when the source tree has it (CMake component tools),
#                  its services (contrib/systemd, contrib/init) and the lnav format
#   trelvo-collector  (Architecture: all) contrib/rsyslog: every file there,
#                  systemd units (and contrib/systemd/trelvo-collector*) into
#                  /lib/systemd/system, the rest into /usr/share/trelvo/rsyslog/;
#                  the sysusers.d entry of its user, made by its postinst
#
# The packages are put together from the CMake install components and the
# metadata in debian/ with dpkg's own tools, the steps debhelper takes:
# dpkg-buildflags for the compiler flags (hardening included), stripping,
# gzip -n for man pages and the changelog, dpkg-gensymbols to check the
# symbols file against the library, dpkg-gencontrol and dpkg-deb.  A cross
# build with dpkg-buildpackage -aarmel would need libc6:armel installed for
# dpkg-shlibdeps; here the armel libc6 dependency is read from the C library
# versions the binaries need.
#
# SOURCE_DATE_EPOCH (default: the time of the last commit) fixes every time
# stamp, so two builds of one commit give the same bytes.  Each architecture
# is built afresh in build/pkg-<arch>, whose unstripped libtrelvo.so has the
# debug information the ABI check reads.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh cmake g++ g++-arm-linux-gnueabi binutils-arm-linux-gnueabi dpkg-dev gzip git libssl-dev
# trelvo-cat's TLS for armel: Debian's libssl-dev:armel and libssl3:armel.
openssl_armel=$(scripts/openssl-armel.sh)

out=build/packages
umask 022
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || dpkg-parsechangelog -l debian/changelog -STimestamp)
fi
export SOURCE_DATE_EPOCH
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export LC_ALL=C.UTF-8 TZ=UTC
version=$(dpkg-parsechangelog -l debian/changelog -SVersion)

rm -rf "$out"
mkdir -p "$out"

# glibc_depends READELF FILE...: "libc6 (>= V)" for the newest GLIBC_ version
# the ELF files need; fails on a library of another package.  (The ARM
# loader, ld-linux.so.3, is needed for the stack protector's guard.)
# A build against musl needs its libc.so (no symbol versions): "musl".
glibc_depends() {
    local readelf=$1 newest=0 v musl=0
    shift
    for f in "$@"; do
        while read -r lib; do
            case $lib in
            libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux*.so.*) ;;
            libssl.so.3 | libcrypto.so.3) ;;  # libssl3's, from dpkg-shlibdeps: openssl_depends
            libc.so) musl=1 ;;
            *) echo "package.sh: $f needs $lib, which has no known package" >&2 && return 1 ;;
            esac
        done < <("$readelf" -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
        for v in $("$readelf" -V "$f" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p'); do
            if dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
        done
    done
    if [ "$musl" = 1 ]; then echo musl; elif [ "$newest" = 0 ]; then echo libc6; else echo "libc6 (>= $newest)"; fi
}

# openssl_depends FILE...: libssl3's entry, from dpkg-shlibdeps with the
# symbols of the armel libssl3 that scripts/openssl-armel.sh unpacked
# (armel's C library is no installed package here: its entry is not taken).
openssl_depends() {
    DEB_HOST_ARCH=armel dpkg-shlibdeps -O -S"$openssl_armel" -l/usr/arm-linux-gnueabi/lib \
        --ignore-missing-info -e "$@" 2>/dev/null | sed -n 's/^shlibs:Depends=//p' | tr ',' '\n' |
        sed -n 's/^ *\(libssl3.*\)/\1/p'
}

for arch in amd64 armel; do
    dir=build/pkg-$arch
    stage=$dir/stage
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    gnu_type=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    toolchain=() strip=strip readelf=readelf
    if [ "$arch" = armel ]; then
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabi.cmake")
        strip=$gnu_type-strip readelf=$gnu_type-readelf
    fi
    echo "=== package $arch"
    rm -rf "$dir"
    # No RUNPATH, not even in the build: an installed program needs none, and
    # the one removed at install would leave the build directory's name in
    # .dynstr (the armel OpenSSL's), so two builds in two places would differ.
    # CMake reads CFLAGS, CXXFLAGS and LDFLAGS from the environment; it has no
    # CPPFLAGS, so those go with the compiler flags, as debhelper passes them.
    (
        eval "$(DEB_HOST_ARCH=$arch dpkg-buildflags --export=sh)"
        export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
        cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=None \
            -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
            -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF -DTRELVO_BUILD_BENCH=OFF \
            -DTRELVO_WERROR=ON -DCMAKE_SKIP_RPATH=ON >/dev/null
    )
    cmake --build "$dir" -j "$(nproc)" >/dev/null

    packages=()
    for component in lib dev tools collector; do
        case $component in
        lib) pkg=libtrelvo ;;
        dev) pkg=libtrelvo-dev ;;
        tools) pkg=trelvo-tools ;;
        collector) pkg=trelvo-collector ;;
        esac
        root=$stage/$pkg
        if [ "$pkg" = trelvo-collector ]; then
            # Architecture: all, built once.
            [ "$arch" = "$(dpkg --print-architecture)" ] || continue
            # Whatever contrib/rsyslog holds: units where systemd reads them,
            # configurations and rulebases to be copied into /etc/rsyslog.d/;
            # and the collectors' units kept with the forwarder's.
            for f in contrib/rsyslog/* contrib/systemd/trelvo-collector*; do
                [ -f "$f" ] || continue
                case $f in
                *.service | *.socket | *.target | *.timer)
                    install -D -m 0644 "$f" "$root/lib/systemd/system/${f##*/}" ;;
                *) install -D -m 0644 "$f" "$root/usr/share/trelvo/rsyslog/${f##*/}" ;;
                esac
            done
            # The user the tier runs as, made by the postinst from this entry.
            install -D -m 0644 debian/trelvo-collector.sysusers "$root/usr/lib/sysusers.d/trelvo-collector.conf"
        else
            DESTDIR=$PWD/$root cmake --install "$dir" --component "$component" >/dev/null
        fi
        # No trelvo-cat in this tree: no trelvo-tools.
        [ -d "$root" ] || continue
        packages+=("$pkg")

        # The forwarder as a service: the systemd unit and its settings (a
        # conffile), neither enabled nor started by the package; the script
        # for runit and BusyBox init, and the lnav format, to be copied.
        if [ "$pkg" = trelvo-tools ]; then
            install -D -m 0644 contrib/systemd/trelvo-forward.service \
                "$root/lib/systemd/system/trelvo-forward.service"
            install -D -m 0644 contrib/systemd/trelvo-forward.default "$root/etc/default/trelvo-forward"
            install -D -m 0755 contrib/init/trelvo-forward "$root/usr/share/trelvo/init/trelvo-forward"
            install -D -m 0644 contrib/lnav/trelvo.json "$root/usr/share/trelvo/lnav/trelvo.json"
        fi
        doc=$root/usr/share/doc/$pkg
        mkdir -p "$doc"
        cp debian/copyright "$doc/copyright"
        gzip -9 -n -c debian/changelog >"$doc/changelog.gz"
        if [ -f "debian/$pkg.lintian-overrides" ]; then
            mkdir -p "$root/usr/share/lintian/overrides"
            cp "debian/$pkg.lintian-overrides" "$root/usr/share/lintian/overrides/$pkg"
        fi
        # Man pages compressed, links to them renamed with them.
        if [ -d "$root/usr/share/man" ]; then
            find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9 -n {} +
            find "$root/usr/share/man" -type l ! -name '*.gz' -print | while read -r link; do
                target=$(readlink "$link")
                ln -s "${target%.gz}.gz" "$link.gz" && rm "$link"
            done
        fi
        # Stripped as dh_strip does; the build tree keeps the debug information.
        find "$root" -type f | while read -r f; do
            [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
            case $f in
            */lib/*.so*) "$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
            *) "$strip" --remove-section=.comment --remove-section=.note "$f" ;;
            esac
        done
        find "$root" -type d -exec chmod 0755 {} +
        find "$root" -type f -exec chmod 0644 {} +
        [ ! -d "$root/usr/bin" ] || find "$root/usr/bin" -type f -exec chmod 0755 {} +
        [ ! -d "$root/usr/share/trelvo/init" ] || find "$root/usr/share/trelvo/init" -type f -exec chmod 0755 {} +
    done

    for pkg in "${packages[@]}"; do
        root=$stage/$pkg
        mkdir -p "$root/DEBIAN"
        elves=()
        while read -r f; do
            [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && elves+=("$f")
        done < <(find "$root" -type f ! -path '*/DEBIAN/*' | sort)
        substvars=()
        if [ ${#elves[@]} -gt 0 ]; then
            if [ "$arch" = "$(dpkg --print-architecture)" ]; then
                # -S: a program of trelvo-tools that links libtrelvo finds it,
                # and its symbols file, in the package being built.
                shlibs=$(dpkg-shlibdeps -O -S"$PWD/$stage/libtrelvo" "${elves[@]}" 2>/dev/null |
                    sed -n 's/^shlibs:Depends=//p')
            else
                shlibs=$(glibc_depends "$readelf" "${elves[@]}")
                ssl=$(openssl_depends "${elves[@]}")
                [ -z "$ssl" ] || shlibs="$shlibs, $ssl"
            fi
            substvars=(-Vshlibs:Depends="$shlibs")
        fi
        if [ "$pkg" = libtrelvo ]; then
            # The symbols file, checked against the library: a symbol added or
            # lost without an entry in debian/libtrelvo.symbols fails here.
            DEB_HOST_ARCH=$arch dpkg-gensymbols -q -c4 -plibtrelvo -v"$version" -P"$root" \
                -Idebian/libtrelvo.symbols -O"$root/DEBIAN/symbols" \
                -e"$root/usr/lib/$multiarch/libtrelvo.so"
            # ldconfig refreshes its cache for the new library.
            echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
        fi
        # Every file in /etc is a conffile: dpkg keeps the administrator's edits.
        if [ -d "$root/etc" ]; then
            (cd "$root" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) >"$root/DEBIAN/conffiles"
        fi
        (cd "$root" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' |
            LC_ALL=C sort -z | xargs -0r md5sum) >"$root/DEBIAN/md5sums"
        DEB_HOST_ARCH=$arch dpkg-gencontrol -cdebian/control -ldebian/changelog -f"$dir/files" \
            -p"$pkg" -P"$root" "${substvars[@]}"
        find "$root/DEBIAN" -type f -exec chmod 0644 {} +
        # Maintainer scripts (trelvo-tools: purge removes the forwarder's state;
        # trelvo-collector: the postinst makes the tier's user).
        for script in preinst postinst prerm postrm; do
            [ ! -f "debian/$pkg.$script" ] || install -m 0755 "debian/$pkg.$script" "$root/DEBIAN/$script"
        done
        find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
        deb_arch=$arch
        [ "$pkg" != trelvo-collector ] || deb_arch=all
        dpkg-deb --root-owner-group -Zxz --threads-max=1 -b "$root" "$out/${pkg}_${version}_$deb_arch.deb" >/dev/null
    done
done

for deb in "$out"/*.deb; do
    echo "--- $deb"
    dpkg-deb --field "$deb" Package Version Architecture Multi-Arch Depends Recommends Section
    dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print "   ", $6, $7, $8}'
done
