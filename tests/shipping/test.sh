#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/shipping.md as a new user pastes it: every ```sh block of the page
# runs as it stands, in the order a fleet is set up (the collector's
# package and drop-in, a device's packages and forwarder, its settings, the
# tier, the fleet CA, the TLS collector and device), and a record written
# on the device arrives at each collector.  In a machine of the test's own:
# private mount, network, UTS and pid namespaces, overlays over /etc, /usr,
# /var, /opt, /root and /srv, tmpfs over /tmp and /run, so that this
# machine keeps nothing of it.  Where the page's machine differs from this
# one the test arranges it, and says so:
#   - collector.example and coll are 127.0.0.1 (/etc/hosts), and the
#     collector's address of the CA block, 192.0.2.10, is on lo;
#   - no systemd runs here: `systemctl` is a stand-in that runs the units'
#     commands as the units give them (User=, directories, EnvironmentFile=);
#     the system's rsyslog is rsyslogd with the drop-ins of /etc/rsyslog.d;
#   - the device's packages are this machine's architecture's, not armel's
#     (tests/device/test.sh installs the armel ones on an armel root);
#   - the page's collectors are machines of their own: one is stopped
#     before the next starts on its ports;
#   - a runit device runs runsvdir on /etc/service, a BusyBox one has
#     BusyBox init as PID 1 (of a pid namespace of its own, /dev/console a
#     file).
# Settings blocks (only VAR=value lines) are /etc/default/trelvo-forward,
# run as trelvo-forward.service runs trelvo-cat.  Needs root.
# usage: tests/shipping/test.sh [PACKAGE_DIR]   (default build/packages: scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
packages=$(cd "${1:-build/packages}" && pwd)
checks=shipping-test
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh
doc=$root/docs/shipping.md
arch=$(dpkg --print-architecture)

if [ -z "${TRELVO_SHIPPING_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp rsyslog-gnutls librelp0 openssl iproute2 util-linux mount apt runit busybox
    for pkg in libtrelvo libtrelvo-dev trelvo-tools; do
        [ -f "$packages/${pkg}_1.0.0_$arch.deb" ] || fail "no $packages/${pkg}_1.0.0_$arch.deb (scripts/package.sh)"
    done
    [ -f "$packages/trelvo-collector_1.0.0_all.deb" ] || fail "no $packages/trelvo-collector_1.0.0_all.deb"
    before() {
        getent passwd trelvo-collector || true
        for p in libtrelvo libtrelvo-dev trelvo-tools trelvo-collector; do dpkg-query -W -f='${Package} ${Status}\n' "$p" 2>/dev/null || true; done
        ls -la /etc/trelvo /etc/trelvo-collector /etc/rsyslog.d /var/log/trelvo /etc/default 2>&1 || true
    }
    state_before=$(before)
    st=0
    TRELVO_SHIPPING_TEST_INSIDE=1 unshare --mount --net --uts --pid --fork --mount-proc "$0" "$@" || st=$?
    [ "$(before)" = "$state_before" ] || fail "the machine changed: $(diff <(echo "$state_before") <(before))"
    [ "$st" -eq 0 ] || exit "$st"
    echo "shipping-test: this machine as it was (packages, users, /etc, /var/log/trelvo)"
    exit 0
fi

# --- The machine.
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -p /run/layers /run/shim
for dir in /etc /usr /var /opt /root /srv; do
    layer=/run/layers${dir//\//-}
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
ip link set lo up
ip addr add 192.0.2.10/32 dev lo
hostname dev1
echo '127.0.0.1 collector.example coll' >>/etc/hosts
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
paste=/tmp/paste
mkdir -p "$paste"
cp "$packages"/*.deb "$paste/"
# The device's packages, as this machine's.
for pkg in libtrelvo libtrelvo-dev trelvo-tools; do
    cp "$paste/${pkg}_1.0.0_$arch.deb" "$paste/${pkg}_1.0.0_armel.deb"
done

# systemctl: restart|stop rsyslog, enable --now|stop trelvo-collector@PORT...
cat >/usr/local/sbin/systemctl <<'EOF'
#!/bin/bash
# Stands for systemd here (see tests/shipping/test.sh).
set -euo pipefail
verb=$1
shift
[ "${1:-}" != --now ] || shift
listening() { ss -Hltn "sport = :$1" | grep -q .; }
stop() {  # NAME
    [ -f "/run/shim/$1.pid" ] || return 0
    kill -TERM "$(cat "/run/shim/$1.pid")" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$(cat "/run/shim/$1.pid")" 2>/dev/null || break; sleep 0.1; done
    rm -f "/run/shim/$1.pid"
}
for unit; do
    unit=${unit%.service}
    stop "$unit"
    [ "$verb" != stop ] || continue
    case $unit in
    rsyslog)
        printf '%s\n' 'global(workDirectory="/var/spool/rsyslog")' 'include(file="/etc/rsyslog.d/*.conf")' \
            >/run/shim/rsyslog.conf
        setsid rsyslogd -n -f /run/shim/rsyslog.conf -i /run/shim/rsyslogd.pid >>/run/shim/rsyslog.out 2>&1 &
        echo $! >/run/shim/rsyslog.pid
        for _ in $(seq 300); do [ -s /run/shim/rsyslogd.pid ] && break; sleep 0.1; done
        ;;
    trelvo-collector@*)
        port=${unit#*@} u=/lib/systemd/system/trelvo-collector@.service
        key() { sed -n "s/^$1=//p" "$u" | sed "s/%i/$port/g"; }
        user=$(key User)
        mkdir -p /run/trelvo-collector /var/lib/trelvo-collector
        for d in "/run/$(key RuntimeDirectory)" "/var/lib/$(key StateDirectory)" "/var/log/$(key LogsDirectory)"; do
            mkdir -p "$d" && chown "$user:$user" "$d"
        done
        as=(setpriv --reuid="$user" --regid="$user" --clear-groups --inh-caps=-all --bounding-set=-all)
        envfile=$(key EnvironmentFile)
        settings=()
        if [ -r "${envfile#-}" ]; then mapfile -t settings < <(grep -E '^[A-Z_]+=' "${envfile#-}"); fi
        read -ra pre <<<"$(key ExecStartPre)"
        read -ra start <<<"$(key ExecStart)"
        env "${settings[@]}" "${as[@]}" "${pre[@]}"
        setsid env "${settings[@]}" "${as[@]}" "${start[@]}" >>"/run/shim/$unit.out" 2>&1 &
        echo $! >"/run/shim/$unit.pid"
        for _ in $(seq 300); do listening "$port" && break; sleep 0.1; done
        ;;
    *) echo "systemctl (stand-in): $unit is not known here" >&2 && exit 1 ;;
    esac
done
EOF
chmod +x /usr/local/sbin/systemctl

# The page's ```sh blocks, dedented, as $blocks/N.sh; each is run once.
blocks=/run/blocks
mkdir -p "$blocks"
awk -v dir="$blocks" '
    /^ *```sh$/ { n++; indent = index($0, "`") - 1; on = 1; next }
    on && /^ *```$/ { on = 0; next }
    on { print substr($0, indent + 1) > (dir "/" n ".sh") }' "$doc"
total=$(find "$blocks" -name '*.sh' | wc -l)
[ "$total" -ge 8 ] || fail "$doc: only $total sh blocks found"
declare -A ran=()
block() {  # FIXED-STRING: sets b to the one block holding it, counted as run
    b=$(grep -lF -- "$1" "$blocks"/*.sh) || fail "$doc: no sh block with '$1'"
    [ "$(wc -l <<<"$b")" -eq 1 ] || fail "$doc: more than one sh block with '$1'"
    ran[$b]=1
}
settings_block() {  # FIXED-STRING: the same for a block of settings only
    block "$1"
    ! grep -Evq '^([A-Z_]+=.*|#.*|)$' "$b" || fail "$doc: the settings block with '$1' holds more than settings: $(cat "$b")"
}

# --- A record on the device: N, appended; awaited in the FILES (globs).
n=0
record() {
    n=$((n + 1))
    printf '%s pid:4242 tid:4242 paste: record %d\n' "$(date +%s).000000" "$n" >>/tmp/trelvo_pid4242_tid4242.2.txt
}
arrived() {  # WHAT PATTERN...: record $n in one of the files
    local what=$1
    shift
    for _ in $(seq 600); do
        # shellcheck disable=SC2068  # the patterns are globs
        cat $@ 2>/dev/null | grep -q " paste: record $n\$\|\] record $n\$" && return 0
        sleep 0.1
    done
    fail "$what: record $n did not arrive in $*; $(tail -3 /run/shim/*.out /run/forwarder.err 2>/dev/null)"
}
# A block that ends by following (trelvo-cat -f), run until the record arrived.
following() {  # WHAT BLOCK PATTERN...
    local what=$1 pid
    b=$2
    shift 2
    record
    (cd "$paste" && exec setsid bash -e "$b") >/run/forwarder.out 2>/run/forwarder.err &
    pid=$!
    arrived "$what" "$@"
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    ok "$what"
}
# A settings block as /etc/default/trelvo-forward, trelvo-cat run as the
# unit runs it (${VAR}: one argument; $VAR: split), until the record arrived.
service() {  # WHAT BLOCK PATTERN...
    local what=$1 pid cmd
    b=$2
    shift 2
    cp "$b" /etc/default/trelvo-forward
    mkdir -p /var/lib/trelvo && chmod 0700 /var/lib/trelvo  # StateDirectory=
    cmd=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/trelvo-forward.service | sed 's/\${\([A-Z_]*\)}/"$\1"/g')
    record
    # shellcheck disable=SC2016  # expanded by the inner shell
    setsid bash -c 'set -a; . /etc/default/trelvo-forward; set +a; eval "exec $0"' "$cmd" \
        >/run/forwarder.out 2>/run/forwarder.err &
    pid=$!
    arrived "$what" "$@"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    ok "$what"
}
run_block() {  # BLOCK: in $paste, stopping at the first failure
    (cd "$paste" && bash -e "$1") >>/run/blocks.out 2>&1 || fail "block $(basename "$1") failed: $(cat "$1"): $(tail -20 /run/blocks.out)"
}

# --- The collector: the package, the drop-in, rsyslog restarted.
block 'apt-get install ./trelvo-collector'
run_block "$b"
if [ ! -f /etc/rsyslog.d/trelvo-collector.conf ] || [ ! -f /etc/rsyslog.d/trelvo.rulebase ]; then
    fail "the collector block left no drop-in and rulebase in /etc/rsyslog.d"
fi
getent passwd trelvo-collector >/dev/null || fail "the collector's package made no user trelvo-collector"
ok "the collector's block: the package installed (and its user), the drop-in and its rulebase in place, rsyslog restarted"

# --- A device: its packages and the forwarder; the forwarder alone; its
# settings as the service's.
block 'dpkg -i libtrelvo_'
following "the device's block: dpkg -i of the packages, then trelvo-cat -f --forward relp://collector.example:2514" \
    "$b" /var/log/trelvo/dev1.log
on_device=$(grep -lx 'trelvo-cat -f --forward relp://collector.example:2514 --state /var/lib/trelvo/forward.state' "$blocks"/*.sh |
    while read -r f; do if [ "$(grep -c . "$f")" -eq 1 ]; then echo "$f"; fi; done)
[ "$(wc -l <<<"$on_device")" -eq 1 ] || fail "$doc: no single block of only the forwarder's command: $on_device"
ran[$on_device]=1
following "\"On the device\": trelvo-cat -f --forward relp://collector.example:2514, resuming from its state" \
    "$on_device" /var/log/trelvo/dev1.log
settings_block 'TRELVO_FORWARD_OPTIONS='
service "the service's settings (relp://collector.example:2514, --max-backlog, --sd-id) as /etc/default/trelvo-forward" \
    "$b" /var/log/trelvo/dev1.log
grep -q "\[fleet@12345 .*\] record $n\$" /var/log/trelvo/dev1.log || fail "--sd-id fleet@12345 not in the message"
# The device's own name, beside those settings.
cp /etc/default/trelvo-forward /run/settings
settings_block 'TRELVO_HOSTNAME='
cat /run/settings "$b" >/run/named-settings
service "a device's own name (TRELVO_HOSTNAME) beside the settings: its records filed under it" \
    /run/named-settings "/var/log/trelvo/$(sed -n 's/^TRELVO_HOSTNAME=//p' "$b").log"
cp /run/settings /etc/default/trelvo-forward

# --- The same settings under runit (runsvdir on /etc/service, as a runit
# device has it) and under BusyBox init (PID 1 of a pid namespace of its
# own, its console a file): each block, then the service forwards.
mkdir -p /etc/service
setsid runsvdir -P /etc/service >/run/shim/runsvdir.out 2>&1 &
runsvdir_pid=$!
block 'ln -s /etc/sv/trelvo-forward /etc/service/'
record
run_block "$b"
for _ in $(seq 300); do sv status trelvo-forward 2>/dev/null | grep -q '^run: ' && break; sleep 0.1; done
sv status trelvo-forward | grep -q '^run: ' || fail "runit: sv status says '$(sv status trelvo-forward 2>&1)'"
arrived "runit" /var/log/trelvo/dev1.log
# Down before the next record.
sv -w 30 force-stop trelvo-forward >/dev/null || true
sv status trelvo-forward 2>&1 | grep -q '^down: ' || fail "runit: sv force-stop left '$(sv status trelvo-forward 2>&1)'"
kill -TERM "$runsvdir_pid"
wait "$runsvdir_pid" 2>/dev/null || true
ok "runit's block: runsvdir starts the service (sv status: run), and it forwards"
echo '::sysinit:/bin/true' >/etc/inittab
: >/run/console
mount --bind /run/console /dev/console
setsid unshare --pid --fork busybox init >/dev/null 2>&1 </dev/null &
init_parent=$!
init_pid=""
for _ in $(seq 300); do
    init_pid=$(awk '{print $1}' "/proc/$init_parent/task/$init_parent/children" 2>/dev/null || true)
    [ -n "$init_pid" ] && break
    sleep 0.1
done
[ -n "$init_pid" ] || fail "BusyBox init did not start"
block "echo '::respawn:/usr/sbin/trelvo-forward' >>/etc/inittab"
record
(cd "$paste" && nsenter --target "$init_pid" --pid bash -e "$b") >>/run/blocks.out 2>&1 ||
    fail "BusyBox init's block failed: $(tail -5 /run/blocks.out)"
arrived "BusyBox init" /var/log/trelvo/dev1.log
kill -KILL "$init_pid"
wait "$init_parent" 2>/dev/null || true
ok "BusyBox init's block: init reads inittab again and respawns the service, which forwards"

# --- The tier, on a machine of its own: the system's rsyslog stopped; its
# block enables four instances, and its device line is the settings.
systemctl stop rsyslog
block 'systemctl enable --now trelvo-collector@2514'
tier=$b
run_block "$tier"
grep -E '^[A-Z_]+=' "$tier" >/run/tier-settings
service "the tier's block: 4 instances as trelvo-collector, a device's TRELVO_COLLECTOR of all 4" /run/tier-settings \
    '/var/log/trelvo/dev1/25*.log'
owners=$(stat -c %U /var/log/trelvo/dev1/25*.log | sort -u)
[ "$owners" = trelvo-collector ] || fail "the tier's files are owned by $owners"
for p in 2514 2515 2516 2517; do systemctl stop "trelvo-collector@$p"; done

# --- TLS, as one terminal: the CA, the collector's files and drop-in, the
# device's files; then the device's settings.
: >/run/tls.sh
for start in 'umask 077; mkdir -p fleet-ca' 'cp /usr/share/trelvo/rsyslog/collector-tls.conf' 'install -d -m 0700 /etc/trelvo'; do
    block "$start"
    cat "$b" >>/run/tls.sh
done
run_block /run/tls.sh
[ "$(stat -c %a /etc/trelvo /etc/trelvo/device.key /etc/trelvo-collector/collector.key)" = $'700\n600\n600' ] ||
    fail "the TLS blocks' modes: $(stat -c '%n %a' /etc/trelvo /etc/trelvo/* /etc/trelvo-collector/*)"
ok "the TLS blocks: the fleet CA, the collector's certificate and drop-in, the device's files, in one terminal"
settings_block 'TRELVO_TLS_OPTIONS='
service "the device's TLS settings: relps://collector.example:2515 with /etc/trelvo's certificate" \
    "$b" /var/log/trelvo/dev1.log
systemctl stop rsyslog

# --- Every block ran.
for f in "$blocks"/*.sh; do
    [ -n "${ran[$f]:-}" ] || fail "$doc: this block is run by no step of the test: $(cat "$f")"
done
ok "all $total sh blocks of $doc ran"
checks_done
