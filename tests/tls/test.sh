#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# trelvo-cat -f --forward over TLS against real collectors: rsyslogd -n with
# contrib/rsyslog/collector-tls.conf (imrelp tls="on" and imtcp with a TLS
# stream driver, each with OpenSSL and with GnuTLS, and as shipped), on ports
# of its own on 127.0.0.1; and impostors made with openssl s_server.  A fleet CA, another
# CA and their certificates are made here with the openssl command line, in
# the private /tmp.  Needs root.
# usage: tests/tls/test.sh [BUILD_DIR [ARM_BUILD_DIR]]
#   BUILD_DIR      the native build (default build/native)
#   ARM_BUILD_DIR  also run the ARM build's trelvo-cat under qemu-arm
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/native}
arm_build=${2:-}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp rsyslog-openssl rsyslog-gnutls librelp0 openssl \
        iproute2 util-linux mount
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec tests/lib/private-tmp.sh "$0" "$@"
fi

# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
# shellcheck source=tests/lib/tls.sh
. tests/lib/tls.sh
cat_bin=$root/$build/tools/trelvo-cat
load_bin=$root/$build/tests/trelvo_forward_load
work=$(mktemp -d /tmp/collector-tls.XXXXXX)
pki=$(mktemp -d /tmp/pki.XXXXXX)
passed=0 failed=0
coll_pid="" fwd_pid="" imp_pid=""
stop_impostor() {
    if [ -n "$imp_pid" ]; then kill "$imp_pid" 2>/dev/null || true; wait "$imp_pid" 2>/dev/null || true; fi
    imp_pid=""
}
trap 'stop_impostor; stop_all' EXIT

# The fleet: its CA, the collector's certificate (its name and 127.0.0.1),
# a device's.  Then what is wrong in one way each.
make_fleet "$pki"
make_ca "$pki" other
fleet=$pki/fleet other=$pki/other
make_cert "$other" "$pki/other-device" dev1.devices.example "DNS:dev1.devices.example"
make_cert "$fleet" "$pki/stranger" dev1.elsewhere.example "DNS:dev1.elsewhere.example"
make_cert "$other" "$pki/other-ca" collector.fleet "DNS:collector.fleet,IP:127.0.0.1"
make_cert "$fleet" "$pki/other-name" elsewhere.fleet "DNS:elsewhere.fleet,IP:127.0.0.2"
make_cert "$fleet" "$pki/expired" collector.fleet "IP:127.0.0.1" 20200101000000Z 20210101000000Z
make_cert "$fleet" "$pki/future" collector.fleet "IP:127.0.0.1" 20400101000000Z 20410101000000Z
make_cert "$fleet" "$pki/rogue" rogue.example "DNS:rogue.example"

# A collector of the shipped TLS configuration, no impostor left.
tls_collector() {  # shipped|openssl|gnutls
    stop_impostor
    fresh_tls "$1"
}
port_of() { if [ "$1" = relps ] || [ "$1" = relp ]; then echo "$relp_port"; else echo "$tcp_port"; fi; }

echo "=== collector TLS tests (rsyslogd $(rsyslogd -v | awk 'NR==1 {print $2}'), $(openssl version | cut -d' ' -f1,2))"

# --- Every record once, over both transports and both of rsyslog's TLS libraries.
steady_tls() {  # SCHEME P T RATE SECS LIMIT
    start_forwarder "$1://127.0.0.1:$(port_of "$1")" --state "$work/state" "${tls_opts[@]}"
    local written
    written=$("$load_bin" "$2" "$3" "$4" "$5" "$6")
    wait_for "$written" 60
    stop_forwarder && check "$2" "$3" $((written / $2 / $3)) 0 &&
        ! grep -q . "$work/forwarder.err"
}
for lib in openssl gnutls; do
    for scheme in relps tls; do
        tls_collector $lib
        st=0
        steady_tls $scheme 4 4 10000 3 4096 || st=$?
        result "$scheme: to $([ $scheme = relps ] && echo imrelp || echo imtcp) with $lib, 4 processes x 4 threads, 10,000 records/s: every record once" $st
    done
done

# --- The collector dies (SIGKILL) for 3 s mid-way over relps://: nothing lost.
tls_collector openssl
st=0
killed_midway 512 "relps://127.0.0.1:$relp_port" "${tls_opts[@]}" || st=$?
result "relps: collector killed for 3 s mid-way: nothing lost" $st

# --- Failures: a clear message, once, retried; nothing counted as
# delivered (the state at 0: the next run sends every record; exit 0, a
# stop is no failure then); nothing arrived.
# An impostor: openssl s_server with the given certificate, its output kept.
# It prints what it receives (-quiet), unless told otherwise.
impostor() {  # CERT_BASE PORT [S_SERVER OPTION...]
    local cert=$1 port=$2
    shift 2
    [ $# -gt 0 ] || set -- -quiet
    stdbuf -oL openssl s_server -accept "127.0.0.1:$port" -cert "$cert.pem" -key "$cert.key" "$@" \
        >"$work/impostor.out" 2>&1 </dev/null &
    imp_pid=$!
    for _ in $(seq 100); do ! port_free "$port" && return 0; sleep 0.05; done
    return 1
}
records() {  # ten records of one file
    for i in $(seq 0 9); do printf '17979596%02d.000000 pid:5 tid:6 t: record %d\n' "$i" "$i"; done >/tmp/trelvo_pid5_tid6.2.txt
}
failing() {  # SECONDS URL [OPTION...]: the forwarder against it, stopped after SECONDS
    local secs=$1
    shift
    records
    : >"$work/forwarder.err"
    start_forwarder "$@" --state "$work/state"
    sleep "$secs"
    fst=0
    kill -TERM "$fwd_pid" 2>/dev/null || true
    wait "$fwd_pid" || fst=$?
    fwd_pid=""
    offset=$(awk 'NR == 2 {print $3}' "$work/state" 2>/dev/null || true)
    arrived_n=$({ grep -c '\] record ' "$work"/out/*.log 2>/dev/null || true; } | awk -F: '{s += $NF} END {print s + 0}')
    [ -z "$imp_pid" ] || arrived_n=$((arrived_n + $(grep -c '\] record [0-9]' "$work/impostor.out" || true)))
    reports=$(grep -c '; retrying$' "$work/forwarder.err" || true)
    sed -n '1p' "$work/forwarder.err" | sed 's/^/    /'
    echo "    exit $fst, state at ${offset:-none}, $arrived_n records arrived, $reports reports"
}
# NAME@COLLECTOR (openssl, gnutls, plain or an impostor's certificate)@SECONDS@MESSAGE (ERE)@SCHEME@HOST@OPTIONS
cases=(
    "no client certificate (imrelp, openssl)@openssl@3@the collector wants a client certificate \(--cert and --key\)@relps@127.0.0.1@--cacert $pki/ca.pem"
    "no client certificate (imrelp, gnutls)@gnutls@3@the collector wants a client certificate \(--cert and --key\)@relps@127.0.0.1@--cacert $pki/ca.pem"
    "no client certificate (imtcp, ossl)@openssl@3@the collector wants a client certificate \(--cert and --key\)@tls@127.0.0.1@--cacert $pki/ca.pem"
    "a device certificate of another CA@openssl@3@the collector refused the device's certificate \(--cert\)@relps@127.0.0.1@--cacert $pki/ca.pem --cert $pki/other-device.pem --key $pki/other-device.key"
    "a device of the fleet's CA with a name not permitted (imrelp)@openssl@3@the collector (ended the session|closed the connection) (before opening it|after the TLS handshake): it does not admit the device's certificate \(is its name among the collector's permitted peers\?\)@relps@127.0.0.1@--cacert $pki/ca.pem --cert $pki/stranger.pem --key $pki/stranger.key"
    "a device of the fleet's CA with a name not permitted (imtcp, gtls)@gnutls@3@the collector closed the connection after the TLS handshake: it does not admit the device's certificate \(is its name among the collector's permitted peers\?\)@tls@127.0.0.1@--cacert $pki/ca.pem --cert $pki/stranger.pem --key $pki/stranger.key"
    "no client certificate (imtcp, gtls)@gnutls@3@the collector wants a client certificate \(--cert and --key\)@tls@127.0.0.1@--cacert $pki/ca.pem"
    "the collector's CA unknown@openssl@3@unknown CA: the collector's certificate \(/CN=collector.fleet\) is signed by /CN=fleet, which is not in --cacert $other/ca.pem@relps@127.0.0.1@--cacert $other/ca.pem --cert $pki/device.pem --key $pki/device.key"
    "the collector's name not the URL's@openssl@3@the collector's certificate is for collector.fleet, 127.0.0.1, not localhost@tls@localhost@${tls_opts[*]}"
    "a pinned key that is not the collector's@openssl@3@the collector's public key sha256//$(pin_of "$pki/collector.pem" | cut -c9- | sed 's|[+/]|.|g') is none of --pinnedpubkey@relps@127.0.0.1@${tls_opts[*]} --pinnedpubkey $(pin_of "$pki/other-ca.pem");$(pin_of "$pki/other-name.pem")"
    "a plain-text collector spoken to over TLS (imrelp)@plain@3@the collector (does not speak TLS|closed the connection in the TLS handshake) \(a plain-text listener\? use relp:// or tcp://\)@relps@127.0.0.1@${tls_opts[*]}"
    "a plain-text collector spoken to over TLS (imtcp)@plain@8@no TLS handshake from the collector \(a plain-text listener\? use relp:// or tcp://\) in 5 s@tls@127.0.0.1@${tls_opts[*]}"
    "a TLS collector spoken to in clear text@openssl@3@the collector (reset|closed) the connection before saying anything \(a TLS listener\? use relps://\)@relp@127.0.0.1@"
    "impostor: a certificate of another CA@other-ca@3@unknown CA: the collector's certificate \(/CN=collector.fleet\) is signed by /CN=other, which is not in --cacert $pki/ca.pem@tls@127.0.0.1@${tls_opts[*]}"
    "impostor: the fleet's CA, another name@other-name@3@the collector's certificate is for elsewhere.fleet, 127.0.0.2, not 127.0.0.1@tls@127.0.0.1@${tls_opts[*]}"
    "impostor: an expired certificate@expired@3@the collector's certificate \(/CN=collector.fleet\) expired on Jan  1 00:00:00 2021 GMT \(valid from Jan  1 00:00:00 2020 GMT\)@tls@127.0.0.1@${tls_opts[*]}"
    "impostor: TLS 1.1 only@old-protocol@3@the collector (speaks no TLS 1.2 or 1.3|closed the connection in the TLS handshake .*or one without TLS 1.2 or 1.3\))@relps@127.0.0.1@${tls_opts[*]}"
    "impostor: a certificate not yet valid@future@3@the collector's certificate \(/CN=collector.fleet\) is not valid before Jan  1 00:00:00 2040 GMT@relps@127.0.0.1@${tls_opts[*]}"
)
for c in "${cases[@]}"; do
    IFS='@' read -r name collector secs why scheme host opts <<<"$c"
    # TRELVO_TLS_CASES=REGEX: only the cases it matches (when chasing one).
    [[ $name =~ ${TRELVO_TLS_CASES:-.} ]] || continue
    case $collector in
        openssl | gnutls) tls_collector "$collector" ;;
        plain) fresh ;;
        *) tls_collector openssl && stop_collector ;;
    esac
    port=$(port_of "$scheme")
    case $collector in
        openssl | gnutls | plain) ;;
        old-protocol) impostor "$pki/collector" "$port" -quiet -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' ;;
        *) impostor "$pki/$collector" "$port" ;;
    esac
    st=0
    # shellcheck disable=SC2086
    failing "$secs" "$scheme://$host:$port" $opts
    { [ "$fst" -eq 0 ] && [ "${offset:-0}" -eq 0 ] && [ "$arrived_n" -eq 0 ] && [ "$reports" -eq 1 ] &&
        grep -Eq "^trelvo-cat: collector $scheme://$host:$port: failed to connect to $host port $port: $why.*; retrying\$" \
            "$work/forwarder.err"; } || st=1
    result "$scheme: $name: said once, nothing counted as delivered" $st
done
stop_impostor

# --- tls:// to imrelp's TLS port: imrelp answers the first frame with a
# serverclose and closes.  Said once, with the hint; nothing counts as
# delivered (the state stays at 0), nothing arrived.
tls_collector openssl
st=0
failing 3 "tls://127.0.0.1:$relp_port" "${tls_opts[@]}"
{ [ "$fst" -eq 0 ] && [ "${offset:-0}" -eq 0 ] && [ "$arrived_n" -eq 0 ] && [ "$reports" -eq 1 ] &&
    grep -q "the collector answered over TLS (a RELP port? relps:// speaks RELP); retrying\$" \
        "$work/forwarder.err"; } || st=1
result "tls: imrelp's TLS port behind tls:// is said, and nothing counts as delivered" $st
# --- A certificate of the fleet's CA for a name not permitted stays refused
# however often it comes, by the shipped configuration: the forwarder
# retrying until the collector has said so 5 times, and over tls:// a client
# that sends its message as soon as its TLS 1.3 handshake is done (openssl
# s_client), 5 times (rsyslog's ossl driver let most such messages in).
# Nothing stored, from anyone.
rogue_opts=(--cacert "$pki/ca.pem" --cert "$pki/rogue.pem" --key "$pki/rogue.key")
stored() { cat "$work"/out/*.log 2>/dev/null | wc -l; }
refused() { grep -c 'rogue\.example' "$work/rsyslogd.out" || true; }
for scheme in relps tls; do
    tls_collector shipped
    records
    : >"$work/forwarder.err"
    start_forwarder "$scheme://127.0.0.1:$(port_of $scheme)" --state "$work/state" "${rogue_opts[@]}"
    for _ in $(seq 600); do
        [ "$(refused)" -ge 5 ] || [ "$(stored)" -gt 0 ] && break
        sleep 0.1
    done
    kill -TERM "$fwd_pid" 2>/dev/null || true
    wait "$fwd_pid" || true
    fwd_pid=""
    by_forwarder=$(refused) sent=0
    if [ "$scheme" = tls ]; then
        for k in 1 2 3 4 5; do
            # Only a hang ends in the timeout: a refusal closes at once.
            printf '<13>1 2026-12-23T06:58:50.123456Z rogue.example app 1 - - try %d\n' "$k" |
                timeout 30 openssl s_client -quiet -tls1_3 -connect "127.0.0.1:$tcp_port" \
                    -CAfile "$pki/ca.pem" -cert "$pki/rogue.pem" -key "$pki/rogue.key" \
                    >/dev/null 2>&1 || true
            sent=$((sent + 1))
        done
    fi
    stop_collector
    st=0
    echo "    the collector refused the forwarder $by_forwarder times, then $(($(refused) - by_forwarder)) of $sent s_client sessions; $(stored) stored"
    [ "$by_forwarder" -ge 5 ] && [ "$(refused)" -ge $((by_forwarder + sent)) ] && [ "$(stored)" -eq 0 ] || st=1
    result "$scheme: a fleet certificate for rogue.example, as shipped ($([ $scheme = tls ] && echo imtcp, gtls || echo imrelp)): refused on every retry, nothing stored" $st
done

# --- What the device offers: ChaCha20-Poly1305 first on ARM (no AES
# instructions), AES-GCM first elsewhere; the collector (s_server -rev)
# takes the client's order.
cipher_of() {  # TRELVO_CAT: the TLS 1.3 cipher it gets
    tls_collector openssl
    stop_collector
    impostor "$pki/collector" "$relp_port" -rev -tls1_3
    records
    "$1" -f --forward "relps://127.0.0.1:$relp_port" "${tls_opts[@]}" /tmp 2>>"$work/forwarder.err" &
    fwd_pid=$!
    for _ in $(seq 100); do grep -q '^Ciphersuite:' "$work/impostor.out" && break; sleep 0.1; done
    kill -TERM "$fwd_pid" 2>/dev/null || echo "    the forwarder had ended: $(cat "$work/forwarder.err")" >&2
    wait "$fwd_pid" || true
    fwd_pid=""
    stop_impostor
    sed -n 's/^Ciphersuite: //p' "$work/impostor.out" | head -1
}
st=0
got=$(cipher_of "$cat_bin")
echo "    native: $got"
[ "$got" = TLS_AES_128_GCM_SHA256 ] || st=1
result "tls: natively AES-128-GCM is offered first" $st

# --- The key: one that others may read (0644, 0640) is refused before
# anything is sent; the state stays as it was.
tls_collector openssl
st=0
records
start_forwarder "relps://127.0.0.1:$relp_port" --state "$work/state" "${tls_opts[@]}"
for _ in $(seq 100); do [ "$(arrived_count)" -ge 10 ] && break; sleep 0.05; done
stop_forwarder || st=1
printf '1797959700.000000 pid:5 tid:6 t: record after\n' >>/tmp/trelvo_pid5_tid6.2.txt
cp "$pki/device.key" "$work/device.key"
cp "$work/state" "$work/state.before"
for mode in 0644 0640 0604; do
    chmod "$mode" "$work/device.key"
    : >"$work/forwarder.err"
    fst=0
    "$cat_bin" -f --forward "relps://127.0.0.1:$relp_port" --state "$work/state" --cacert "$pki/ca.pem" \
        --cert "$pki/device.pem" --key "$work/device.key" /tmp 2>"$work/forwarder.err" || fst=$?
    sed 's/^/    /' "$work/forwarder.err"
    { [ "$fst" -eq 1 ] && cmp -s "$work/state" "$work/state.before" &&
        [ "$(grep -c '\] record after' "$work"/out/*.log || true)" -eq 0 ] &&
        grep -qx "trelvo-cat: --key $work/device.key: permissions $mode are too open: a private key must be readable by its owner only (chmod 600 $work/device.key)" \
            "$work/forwarder.err"; } || st=1
done
result "relps: a key others may read (0644, 0640, 0604) is refused, the state unmoved, nothing sent" $st

# --- A slow link: a proxy in front of imrelp passes the collector's bytes
# 8 at a time every 50 ms once the handshake is through (its first 2,700
# bytes at once: the handshake and two session tickets, 2.6 KB here).  The forwarder waits for the answers asleep: its CPU time stays
# far below the seconds the answers take (a busy loop spends about as much).
slow_proxy() {  # LISTEN_PORT TARGET_PORT
    python3 - "$1" "$2" <<'PY' &
import select, socket, sys, threading, time
listen, target = int(sys.argv[1]), int(sys.argv[2])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen))
server.listen(4)
def pipe(src, dst, sliced):
    passed = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            while data:
                n = len(data) if not sliced or passed < 2700 else 8
                dst.sendall(data[:n])
                passed += n
                data = data[n:]
                if sliced and passed > 2700:
                    time.sleep(0.05)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    device, _ = server.accept()
    collector = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pipe, args=(device, collector, False), daemon=True).start()
    threading.Thread(target=pipe, args=(collector, device, True), daemon=True).start()
PY
    imp_pid=$!
    for _ in $(seq 100); do ! port_free "$1" && return 0; sleep 0.05; done
    return 1
}
tls_collector openssl
st=0
proxy_port=$(pick_ports && echo "$relp_port")
slow_proxy "$proxy_port" "$relp_port" || st=1
for i in $(seq 0 19); do printf '17979596%02d.000000 pid:5 tid:6 t: record %d\n' "$i" "$i"; done >/tmp/trelvo_pid5_tid6.2.txt
: >"$work/forwarder.err"
start_forwarder "relps://127.0.0.1:$proxy_port" --state "$work/state" "${tls_opts[@]}"
for _ in $(seq 600); do [ "$(grep -c '\] record ' "$work"/out/*.log 2>/dev/null | awk -F: '{s += $NF} END {print s + 0}')" -ge 20 ] && break; sleep 0.1; done
arrived_n=$(grep -c '\] record ' "$work"/out/*.log 2>/dev/null | awk -F: '{s += $NF} END {print s + 0}')
# Until the forwarder has every answer (the state at the end of the file).
size=$(stat -c %s /tmp/trelvo_pid5_tid6.2.txt)
for _ in $(seq 600); do [ "$(awk 'NR == 2 {print $3}' "$work/state" 2>/dev/null)" = "$size" ] && break; sleep 0.1; done
ticks=$(awk '{print $14 + $15}' "/proc/$fwd_pid/stat")
cpu_ms=$((ticks * 1000 / $(getconf CLK_TCK)))
stop_forwarder || st=1
stop_impostor
offset=$(awk 'NR == 2 {print $3}' "$work/state")
echo "    $arrived_n of 20 arrived, state at $offset of $size, forwarder CPU $cpu_ms ms"
{ [ "$arrived_n" -eq 20 ] && [ "$offset" = "$size" ] && [ "$cpu_ms" -lt 1000 ]; } || st=1
result "relps: a slow link (8 bytes every 50 ms from imrelp): every record, the answers awaited asleep" $st

# --- The ARM build under qemu-arm, over relps:// and tls:// (ChaCha20 first).
if [ -n "$arm_build" ]; then
    arm_cat=$(mktemp /tmp/arm-trelvo-cat.XXXXXX)
    printf '#!/bin/sh\nexec qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabi %s "$@"\n' \
        "$root/$arm_build/tools/trelvo-cat" >"$arm_cat"
    chmod +x "$arm_cat"
    native_bin=$cat_bin
    cat_bin=$arm_cat
    for scheme in relps tls; do
        tls_collector openssl
        st=0
        steady_tls $scheme 2 2 2000 3 65536 || st=$?
        result "$scheme: the ARM build under qemu-arm, 2,000 records/s: every record once" $st
    done
    st=0
    got=$(cipher_of "$cat_bin")
    echo "    ARM: $got"
    [ "$got" = TLS_CHACHA20_POLY1305_SHA256 ] || st=1
    result "tls: the ARM build offers ChaCha20-Poly1305 first" $st
    cat_bin=$native_bin
fi

echo "collector TLS: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
