# SPDX-License-Identifier: MIT
# Sourced by the TLS tests and the benchmark: a CA and certificates made
# with the openssl command line, at test time, in a directory of the test's
# own (no key is ever kept in the repository).

# CA DIR NAME: a CA "NAME" in DIR/NAME (ca.pem, ca.key).
make_ca() {
    local d=$1/$2
    mkdir -p "$d/new"
    : >"$d/index.txt"
    echo 1000 >"$d/serial"
    cat >"$d/ca.cnf" <<CNF
[ca]
default_ca = fleet
[fleet]
dir = $d
database = $d/index.txt
new_certs_dir = $d/new
serial = $d/serial
certificate = $d/ca.pem
private_key = $d/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" \
        -out "$d/ca.pem" -days 30 -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# CA_DIR OUT CN SAN [START END]: OUT.pem and OUT.key (mode 0600), signed by
# the CA, for the subject alternative names SAN ("DNS:x,IP:127.0.0.1");
# START and END as YYYYMMDDHHMMSSZ (default: from an hour ago, for 30 days).
make_cert() {
    local ca=$1 out=$2 cn=$3 san=$4
    local start=${5:-$(date -u -d '1 hour ago' +%Y%m%d%H%M%SZ)} end=${6:-$(date -u -d '30 days' +%Y%m%d%H%M%SZ)}
    (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out.key" 2>/dev/null)
    openssl req -new -key "$out.key" -subj "/CN=$cn" -out "$out.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\n' \
        "$san" >"$out.ext"
    openssl ca -batch -config "$ca/ca.cnf" -in "$out.csr" -out "$out.pem" -notext \
        -startdate "$start" -enddate "$end" -extfile "$out.ext" >/dev/null 2>&1 ||
        { echo "make_cert: openssl ca failed for $cn" >&2; return 1; }
    rm -f "$out.csr" "$out.ext"
}

# CERT.pem: its public key as --pinnedpubkey wants it.
pin_of() {
    printf 'sha256//%s' "$(openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform der |
        openssl dgst -sha256 -binary | base64)"
}

# DIR: the fleet of the tests in DIR: its CA (DIR/fleet, DIR/ca.pem), the
# collector's certificate (collector.fleet and 127.0.0.1) and a device's
# (dev1.devices.example); sets tls_opts to the device's options.
make_fleet() {
    make_ca "$1" fleet
    cp "$1/fleet/ca.pem" "$1/ca.pem"
    make_cert "$1/fleet" "$1/collector" collector.fleet "DNS:collector.fleet,IP:127.0.0.1"
    make_cert "$1/fleet" "$1/device" dev1.devices.example "DNS:dev1.devices.example"
    tls_opts=(--cacert "$1/ca.pem" --cert "$1/device.pem" --key "$1/device.key")
}
