// SPDX-License-Identifier: MIT
// The connection under the transports: plain TCP, or TLS over it.
#include "tls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "transport.h"

#ifdef TRELVO_WITH_TLS
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace trelvo_fwd {
#ifdef TRELVO_WITH_TLS
// What the handshake learned, for the messages (the SSL's ex data).
struct tls_notes {
    const tls_client *client = nullptr;
    long verify_error = 0;     // the first X509_V_ERR_ of the collector's chain, or 0
    int verify_depth = 0;      // of the certificate it concerns (0: the collector's)
    std::string subject;       // that certificate's subject
    std::string issuer;        // and issuer
    std::string leaf_subject;  // the collector's certificate's subject
    std::string names;         // its DNS names and IP addresses
    std::string not_before;    // its dates
    std::string not_after;
    bool certificate_asked = false;  // the collector asked for the device's certificate
    bool ticket = false;             // a TLS 1.3 session ticket arrived: the collector took us
};

#endif
}  // namespace trelvo_fwd

namespace trelvo_fwd {
namespace {

#ifdef TRELVO_WITH_TLS
constexpr int poll_slice_ms = 250;  // how late a wait notices *stop
constexpr int settle_ms = 100;      // after the handshake, for a collector's refusal

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for `events`, up to timeout_ms in all: 1 ready,
// 0 timed out, -1 given up (*stop) or failed (errno).
int wait_for(int fd, short events, int64_t deadline, const volatile int *stop) {
    for (;;) {
        if (stop != nullptr && *stop) return -1;
        int64_t left = deadline - now_ms();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, poll_slice_ms)));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

#endif

// A plain connection's first bytes that are a TLS record (an alert or a
// handshake): the collector expects TLS.
bool looks_like_tls(const char *p, size_t n) {
    return n >= 2 && (p[0] == 0x15 || p[0] == 0x16) && p[1] == 0x03;
}
constexpr const char *speaks_tls =
    "the collector speaks TLS (use relps:// or tls://, with --cacert)";
constexpr const char *closed_in_handshake =
    "the collector closed the connection in the TLS handshake (a plain-text listener? use "
    "relp:// or tcp://; or one without TLS 1.2 or 1.3)";
constexpr const char *wants_certificate =
    "the collector wants a client certificate (--cert and --key)";
// A TLS listener may also just close a connection that speaks no TLS.
constexpr const char *silent_close_hint = " before saying anything (a TLS listener? use relps://)";

// Base64 (RFC 4648, with padding) into bytes; false when it is none.
bool decode_base64(std::string_view text, std::string &out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.empty() || text.size() % 4 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad != 0 || (v[j] = value(c)) < 0) return false;
        }
        uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<char>(w >> 16));
        if (pad < 2) out.push_back(static_cast<char>(w >> 8 & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(w & 0xff));
    }
    return true;
}

}  // namespace

const char *const not_admitted =
    "it does not admit the device's certificate (is its name among the collector's permitted "
    "peers?)";

bool parse_pinned_keys(std::string_view text, std::vector<std::string> &out, std::string &error) {
    out.clear();
    constexpr std::string_view prefix = "sha256//";
    while (true) {
        size_t end = text.find(';');
        std::string_view one = text.substr(0, end);
        std::string digest;
        if (one.substr(0, prefix.size()) != prefix ||
            !decode_base64(one.substr(prefix.size()), digest) || digest.size() != 32) {
            error = "invalid --pinnedpubkey '" + std::string(one) +
                    "' (sha256//BASE64 of the public key's SHA-256, ';' between several)";
            return false;
        }
        out.push_back(std::move(digest));
        if (end == std::string_view::npos) return true;
        text.remove_prefix(end + 1);
    }
}

bool connection::write_all(std::string_view data, int timeout_ms, const volatile int *stop,
                           std::string &error) {
#ifdef TRELVO_WITH_TLS
    if (ssl_ != nullptr) {
        if (!held_error_.empty()) {  // the session is over
            error = held_error_;
            return false;
        }
        size_t done = 0;
        while (done < data.size()) {
            if (stop != nullptr && *stop) {
                error = "given up";
                return false;
            }
            ERR_clear_error();
            // Partial writes on: each call takes what it can, in records
            // of up to 16 KiB; the next one goes on from there.
            int n = SSL_write(ssl_, data.data() + done,
                              static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30)));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                int r = wait_for(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                                 now_ms() + timeout_ms, stop);
                if (r > 0) continue;
                error = r == 0 ? "timed out after " + std::to_string(timeout_ms) + " ms"
                               : (stop != nullptr && *stop ? "given up" : strerror(errno));
                return false;
            }
            error = tls_error(e, n);
            // A collector that refused the session sent an alert before
            // closing: it says why better than the write's EPIPE.
            if (e == SSL_ERROR_SYSCALL) {
                char scratch[64];
                std::string alert;
                if (read_some(scratch, sizeof scratch, alert) < 0 && alert.find("TLS") != 0 &&
                    alert != strerror(EPIPE) && alert != strerror(ECONNRESET))
                    error = alert;
            }
            return false;
        }
        return true;
    }
#endif
    return write_fully(fd_, data, timeout_ms, stop, error);
}

ssize_t connection::read_some(char *buffer, size_t size, std::string &error) {
#ifdef TRELVO_WITH_TLS
    if (ssl_ != nullptr) {
        if (!held_error_.empty()) {
            error = held_error_;
            return -1;
        }
        // A RELP collector answers each message in a TLS record of its
        // own: as many as have arrived are taken at once (read ahead, one
        // recv for many records).
        size_t got = 0;
        full_ = false;
        while (got < size) {
            ERR_clear_error();
            int n = SSL_read(ssl_, buffer + got,
                             static_cast<int>(std::min<size_t>(size - got, 1 << 30)));
            if (n > 0) {
                got += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
            // A failure behind data is kept for the next read, which
            // buffered() makes come at once: the collector may say nothing
            // more.
            (got != 0 ? held_error_ : error) = tls_error(e, n);
            if (got != 0) break;
            return -1;
        }
        // Stopped by the buffer, not by the socket: more may be read
        // without waiting.
        full_ = size != 0 && got == size;
        return static_cast<ssize_t>(got);
    }
#endif
    ssize_t r = recv(fd_, buffer, size, MSG_DONTWAIT);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        // Reset or closed, as the timing has it (our data unread or not):
        // the same words, so that a new cause is not seen in it.
        error = !read_before_ && errno == ECONNRESET
                    ? std::string("the collector closed the connection") + silent_close_hint
                    : strerror(errno);
        return -1;
    }
    if (r == 0) {
        error = "the collector closed the connection";
        if (!read_before_) error += silent_close_hint;
        return -1;
    }
    if (!read_before_ && looks_like_tls(buffer, static_cast<size_t>(r))) {
        error = speaks_tls;
        return -1;
    }
    read_before_ = true;
    return r;
}

bool connection::peer_alive(std::string &error) {
    pollfd p{fd_, POLLIN, 0};
    if (!buffered() && poll(&p, 1, 0) <= 0) return true;
#ifdef TRELVO_WITH_TLS
    if (ssl_ != nullptr) {
        // Session tickets and the like are taken; data is an answer, which
        // a syslog collector never gives.
        char scratch[512];
        ssize_t n = read_some(scratch, sizeof scratch, error);
        if (n > 0) error = "the collector answered over TLS";
        return n == 0;
    }
#endif
    char c[2];
    ssize_t r = recv(fd_, c, sizeof c, MSG_DONTWAIT | MSG_PEEK);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (r > 0 && !looks_like_tls(c, static_cast<size_t>(r))) return true;
    error = r == 0 ? "the collector closed the connection" : r > 0 ? speaks_tls : strerror(errno);
    return false;
}

bool connection::buffered() const {
#ifdef TRELVO_WITH_TLS
    // Not SSL_has_pending(): it also counts part of a record read ahead,
    // which only the socket can complete.
    if (ssl_ != nullptr) return full_ || SSL_pending(ssl_) > 0 || !held_error_.empty();
#endif
    return false;
}

void connection::close() {
#ifdef TRELVO_WITH_TLS
    if (ssl_ != nullptr) {
        // close_notify, without waiting for the collector's.
        if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    delete notes_;
    notes_ = nullptr;
    handshaken_ = settled_ = full_ = false;
    held_error_.clear();
#endif
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    read_before_ = false;
}

#ifndef TRELVO_WITH_TLS

bool tls_built() {
    return false;
}

class tls_client {};

std::shared_ptr<tls_client> make_tls_client(const tls_options &, std::string &error) {
    error = "this trelvo-cat was built without TLS (relps:// and tls:// need it)";
    return nullptr;
}

bool connection::open(const collector_address &where, tls_client *, int connect_timeout_ms, int,
                      const volatile int *stop, std::string &error) {
    close();
    fd_ = open_tcp_connection(where, connect_timeout_ms, stop, error);
    return fd_ >= 0;
}

#else

bool tls_built() {
    return true;
}

namespace {

std::string asn1_time_text(const ASN1_TIME *t) {
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr) return "?";
    ASN1_TIME_print(b, t);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
    BIO_free(b);
    return s;
}

std::string subject_text(X509 *cert) {
    char buffer[256];
    X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
    return buffer;
}

// The DNS names and IP addresses of the subject alternative names.
std::string alt_names(X509 *cert) {
    std::string out;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        std::string one;
        if (g->type == GEN_DNS) {
            one.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
        } else if (g->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = "?";
            int len = ASN1_STRING_length(g->d.iPAddress);
            const unsigned char *a = ASN1_STRING_get0_data(g->d.iPAddress);
            if (len == 4 || len == 16)
                inet_ntop(len == 4 ? AF_INET : AF_INET6, a, text, sizeof text);
            one = text;
        } else {
            continue;
        }
        if (!out.empty()) out += ", ";
        out += one;
    }
    GENERAL_NAMES_free(names);
    return out;
}

int notes_index() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

tls_notes *notes_of(SSL *ssl) {
    return static_cast<tls_notes *>(SSL_get_ex_data(ssl, notes_index()));
}

// Keeps the first failure of the collector's chain, with the certificate
// it concerns, for the message; verification stops there.
int on_verify(int ok, X509_STORE_CTX *store) {
    if (ok) return 1;
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    tls_notes *n = ssl != nullptr ? notes_of(ssl) : nullptr;
    if (n != nullptr && n->verify_error == 0) {
        n->verify_error = X509_STORE_CTX_get_error(store);
        n->verify_depth = X509_STORE_CTX_get_error_depth(store);
        if (X509 *leaf = X509_STORE_CTX_get0_cert(store)) n->leaf_subject = subject_text(leaf);
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        if (cert != nullptr) {
            n->subject = subject_text(cert);
            char buffer[256];
            X509_NAME_oneline(X509_get_issuer_name(cert), buffer, sizeof buffer);
            n->issuer = buffer;
            n->names = alt_names(cert);
            n->not_before = asn1_time_text(X509_get0_notBefore(cert));
            n->not_after = asn1_time_text(X509_get0_notAfter(cert));
        }
    }
    return 0;
}

// Called when the collector asks for the device's certificate.
int on_certificate_request(SSL *ssl, void *) {
    if (tls_notes *n = notes_of(ssl)) n->certificate_asked = true;
    return 1;
}

// A TLS 1.3 session ticket: sent once the collector took the handshake
// (the device's certificate included).  Not kept.
int on_new_session(SSL *ssl, SSL_SESSION *) {
    if (tls_notes *n = notes_of(ssl)) n->ticket = true;
    return 0;
}

std::string openssl_reason() {
    unsigned long e = ERR_peek_last_error();
    if (e == 0) return "unknown error";
    const char *r = ERR_reason_error_string(e);
    return r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
}

}  // namespace

class tls_client {
  public:
    tls_client() = default;
    ~tls_client() { SSL_CTX_free(ctx); }
    tls_client(const tls_client &) = delete;
    tls_client &operator=(const tls_client &) = delete;

    SSL_CTX *ctx = nullptr;         // every connection's settings
    std::vector<std::string> pins;  // SHA-256 of the public keys accepted; empty: any
    std::string cacert;             // --cacert, for messages ("" the system's store)
    bool has_cert = false;          // the device has a certificate to show
};

namespace {

// More than any PEM file of certificates or a key holds.
constexpr off_t pem_limit = 1 << 20;

// Reads the file of `option` into memory: a regular file (a FIFO or a
// device is refused before anything is read from it: opened without
// blocking), of at most pem_limit bytes, and for a key readable by its
// owner only.
bool read_pem(const char *option, const std::string &path, bool secret, std::string &out,
              std::string &error) {
    std::string what = std::string(option) + " " + path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read " + what + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        error = what + " is no regular file";
    } else if (st.st_size > pem_limit) {
        error = what + " is larger than 1 MiB: no PEM file of certificates or a key is";
        ok = false;
    } else if (secret && (st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = what + ": permissions " + mode +
                " are too open: a private key must be readable by its owner only (chmod 600 " +
                path + ")";
        ok = false;
    } else {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 &&
               out.size() <= static_cast<size_t>(pem_limit))
            out.append(buffer, static_cast<size_t>(n));
        if (secret) OPENSSL_cleanse(buffer, sizeof buffer);
        if (n < 0) {
            error = "cannot read " + what + ": " + strerror(errno);
            ok = false;
        } else if (out.size() > static_cast<size_t>(pem_limit)) {  // it grew
            error = what + " is larger than 1 MiB: no PEM file of certificates or a key is";
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

// A BIO over text read into memory, freed with it.
struct pem_text {
    std::string text;
    BIO *bio = nullptr;
    bool secret = false;
    ~pem_text() {
        BIO_free(bio);
        if (secret) OPENSSL_cleanse(text.data(), text.size());
    }
    bool read(const char *option, const std::string &path, std::string &error) {
        if (!read_pem(option, path, secret, text, error)) return false;
        bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (bio == nullptr) error = "cannot read " + std::string(option) + " " + path;
        return bio != nullptr;
    }
};

// The device's certificate and the CA certificates after it.
bool load_certificate(SSL_CTX *ctx, const std::string &path, std::string &error) {
    pem_text pem;
    if (!pem.read("--cert", path, error)) return false;
    ERR_clear_error();
    X509 *leaf = PEM_read_bio_X509_AUX(pem.bio, nullptr, nullptr, nullptr);
    bool used = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    if (!used) {
        error = "cannot read --cert " + path + ": no PEM certificate in it";
        return false;
    }
    while (X509 *ca = PEM_read_bio_X509(pem.bio, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            error = "cannot use --cert " + path + ": " + openssl_reason();
            return false;
        }
    }
    // Past the last certificate: fine unless there was more, unreadable.
    unsigned long e = ERR_peek_last_error();
    if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
        error = "cannot read --cert " + path + ": a certificate after the first is not PEM (" +
                openssl_reason() + ")";
        return false;
    }
    ERR_clear_error();
    return true;
}

// The CA certificates the collectors' are checked against.
bool load_cacert(SSL_CTX *ctx, const std::string &path, std::string &error) {
    pem_text pem;
    if (!pem.read("--cacert", path, error)) return false;
    ERR_clear_error();
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(pem.bio, nullptr, nullptr, nullptr);
    if (infos == nullptr) {
        error =
            "cannot read --cacert " + path + ": not PEM certificates (" + openssl_reason() + ")";
        return false;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++count;
        if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (count == 0) error = "cannot read --cacert " + path + ": no PEM certificate in it";
    return count != 0;
}

// No passphrase is asked for: an encrypted key is refused.
int no_passphrase(char *, int, int, void *) {
    return -1;
}

bool load_key(SSL_CTX *ctx, const std::string &path, std::string &error) {
    pem_text pem;
    pem.secret = true;
    if (!pem.read("--key", path, error)) return false;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(pem.bio, nullptr, no_passphrase, nullptr);
    if (key == nullptr) {
        error = "cannot read --key " + path + ": no unencrypted PEM private key (" +
                openssl_reason() + ")";
        return false;
    }
    bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!used || SSL_CTX_check_private_key(ctx) != 1) {
        error = "--key " + path + " is not the key of the --cert certificate";
        return false;
    }
    return true;
}

// The device's CPU has no AES instructions: ChaCha20-Poly1305 costs it a
// third of AES-GCM.  Elsewhere AES-GCM comes first.  Only AEAD ciphers with
// forward secrecy.
#if defined(__arm__)
constexpr const char *suites13 =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char *ciphers12 =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
#else
constexpr const char *suites13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char *ciphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
#endif

}  // namespace

std::shared_ptr<tls_client> make_tls_client(const tls_options &options, std::string &error) {
    auto c = std::make_shared<tls_client>();
    if (!options.pinned.empty() && !parse_pinned_keys(options.pinned, c->pins, error))
        return nullptr;
    if (options.cert.empty() != options.key.empty()) {
        error = "--cert and --key go together";
        return nullptr;
    }
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (c->ctx == nullptr) {
        error = "cannot set up TLS: " + openssl_reason();
        return nullptr;
    }
    SSL_CTX *ctx = c->ctx;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, suites13) != 1 ||
        SSL_CTX_set_cipher_list(ctx, ciphers12) != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
        error = "cannot set up TLS: " + openssl_reason();
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, on_verify);
    SSL_CTX_set_cert_cb(ctx, on_certificate_request, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    c->cacert = options.cacert;
    if (options.cacert.empty() && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        error = "cannot read the system's CA certificates: " + openssl_reason();
        return nullptr;
    }
    if (!options.cacert.empty() && !load_cacert(ctx, options.cacert, error)) return nullptr;
    if (!options.cert.empty()) {
        if (!load_certificate(ctx, options.cert, error)) return nullptr;
        if (!load_key(ctx, options.key, error)) return nullptr;
        c->has_cert = true;
    }
    return c;
}

namespace {

// Why the collector's certificate was not taken, for a person.
std::string verify_failure(const tls_notes &n, const std::string &host) {
    std::string whose =
        n.verify_depth == 0 ? "the collector's certificate" : "the certificate of its CA";
    std::string store =
        n.client->cacert.empty() ? "the system's CA store" : "--cacert " + n.client->cacert;
    switch (n.verify_error) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "the collector's certificate is for " +
                   (n.names.empty() ? "no DNS name or IP address" : n.names) + ", not " + host +
                   " (" + n.subject + ")";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return whose + " (" + n.subject + ") expired on " + n.not_after + " (valid from " +
                   n.not_before + ")";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return whose + " (" + n.subject + ") is not valid before " + n.not_before + " (until " +
                   n.not_after + ")";
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            // The chain ends at a CA certificate that is not among ours.
            return "unknown CA: the collector's certificate (" + n.leaf_subject +
                   ") is signed by " + n.subject + ", which is not in " + store;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "unknown CA: " + whose + " (" + n.subject + ") is signed by " + n.issuer +
                   ", which is not in " + store;
        default:
            return whose + " (" + n.subject +
                   ") cannot be verified: " + X509_verify_cert_error_string(n.verify_error);
    }
}

}  // namespace

// What a failed SSL call means, for a person.  `e` is SSL_get_error's
// answer to a call that returned `ret`.
std::string connection::tls_error(int e, int ret) {
    tls_notes *n = notes_;
    if (n != nullptr && n->verify_error != 0) return verify_failure(*n, host_);
    unsigned long code = ERR_peek_last_error();
    int reason = ERR_GET_LIB(code) == ERR_LIB_SSL ? ERR_GET_REASON(code) : 0;
    bool asked = n != nullptr && n->certificate_asked;
    bool have = n != nullptr && n->client->has_cert;
    // A collector that asked for the device's certificate and got none
    // may just close the connection (GnuTLS does).
    bool eof = reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
               ((e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) && (ret == 0 || errno == 0));
    if (asked && !have && (eof || e == SSL_ERROR_SYSCALL)) return wants_certificate;
    if (asked && handshaken_ && !settled_ && (eof || e == SSL_ERROR_SYSCALL))
        return std::string("the collector closed the connection after the TLS handshake: ") +
               not_admitted;
    switch (reason) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_UNEXPECTED_RECORD:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_HTTP_REQUEST:
            return "the collector does not speak TLS (a plain-text listener? use relp:// or "
                   "tcp://)";
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            if (!handshaken_) return closed_in_handshake;
            return "the collector closed the connection";
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return "the collector speaks no TLS 1.2 or 1.3 (" + openssl_reason() + ")";
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHER_MATCH:
            return "the collector offers none of the device's ciphers (AES-GCM, ChaCha20-Poly1305)";
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return wants_certificate;
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
            if (asked && !have) return wants_certificate;
            if (asked)
                return "the collector refused the device's certificate (--cert): " +
                       openssl_reason();
            return "the collector ended the TLS handshake: " + openssl_reason();
        default:
            break;
    }
    if (reason != 0) return "TLS: " + openssl_reason();
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
        bool handshaking = !handshaken_;
        if (ret == 0 || e == SSL_ERROR_ZERO_RETURN || errno == 0)
            return handshaking ? closed_in_handshake : "the collector closed the connection";
        return strerror(errno);
    }
    return "TLS: " + openssl_reason();
}

bool connection::open(const collector_address &where, tls_client *tls, int connect_timeout_ms,
                      int handshake_timeout_ms, const volatile int *stop, std::string &error) {
    close();
    fd_ = open_tcp_connection(where, connect_timeout_ms, stop, error);
    if (fd_ < 0 || tls == nullptr) return fd_ >= 0;
    host_ = where.host;
    notes_ = new tls_notes;
    notes_->client = tls;
    std::string why;
    auto fail = [&](std::string reason) {
        error = connect_failed(where, reason);
        close();
        return false;
    };
    ssl_ = SSL_new(tls->ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return fail("TLS: " + openssl_reason());
    SSL_set_ex_data(ssl_, notes_index(), notes_);
    // The URL's host, among the certificate's subject alternative names
    // only (no fallback to its common name).
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    unsigned char ip[16];
    bool is_ip =
        inet_pton(AF_INET, host_.c_str(), ip) == 1 || inet_pton(AF_INET6, host_.c_str(), ip) == 1;
    // A fully qualified name's trailing dot is resolved with it, but is
    // part of neither the server name (RFC 6066) nor the certificate's.
    std::string name = host_;
    if (!is_ip && name.size() > 1 && name.back() == '.') name.pop_back();
    if (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) != 1
              : (X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) != 1 ||
                 SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1))
        return fail("TLS: " + openssl_reason());
    int64_t deadline = now_ms() + handshake_timeout_ms;
    auto wait_on = [&](int e, const char *what) {
        int r = wait_for(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline, stop);
        if (r > 0) return true;
        why = r < 0 ? (stop != nullptr && *stop ? "given up" : strerror(errno))
                    : std::string(what) + std::to_string(handshake_timeout_ms / 1000) + " s";
        return false;
    };
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return fail(tls_error(e, r));
        if (!wait_on(e,
                     "no TLS handshake from the collector (a plain-text listener? use relp:// or "
                     "tcp://) in "))
            return fail(why);
    }
    handshaken_ = true;
    if (!tls->pins.empty()) {
        X509 *cert = SSL_get0_peer_certificate(ssl_);
        unsigned char *der = nullptr;
        int len = cert != nullptr ? i2d_PUBKEY(X509_get0_pubkey(cert), &der) : -1;
        unsigned char digest[32];
        bool hashed = len > 0 && EVP_Digest(der, static_cast<size_t>(len), digest, nullptr,
                                            EVP_sha256(), nullptr) == 1;
        OPENSSL_free(der);
        if (!hashed) return fail("TLS: cannot hash the collector's public key");
        std::string d(reinterpret_cast<char *>(digest), sizeof digest);
        if (std::find(tls->pins.begin(), tls->pins.end(), d) == tls->pins.end()) {
            unsigned char b64[48];
            EVP_EncodeBlock(b64, digest, sizeof digest);
            return fail("the collector's public key sha256//" +
                        std::string(reinterpret_cast<char *>(b64)) + " is none of --pinnedpubkey");
        }
    }
    // A collector that asked for the device's certificate judges it after
    // the handshake (TLS 1.3), or checks its name only then (rsyslog's
    // permitted peers), and says no by an alert or by closing.  Nothing is
    // sent until it had the time to: its TLS 1.3 session ticket (or the
    // end of the TLS 1.2 handshake), then a short quiet spell.
    if (notes_->certificate_asked) {
        bool tls13 = SSL_version(ssl_) == TLS1_3_VERSION;
        int64_t quiet_until = tls13 ? -1 : now_ms() + settle_ms;
        char scratch[512];
        for (;;) {
            if (quiet_until < 0 && notes_->ticket) quiet_until = now_ms() + settle_ms;
            int64_t until = quiet_until >= 0 ? std::min(quiet_until, deadline) : deadline;
            ssize_t got = read_some(scratch, sizeof scratch, why);
            if (got < 0) {
                if (why == "the collector closed the connection")
                    why +=
                        " after the TLS handshake: it does not admit the device's certificate "
                        "(is its name among the collector's permitted peers?)";
                return fail(why);
            }
            if (got > 0 || now_ms() >= until) break;  // no ticket by the deadline: none is sent
            if (wait_for(fd_, POLLIN, until, stop) < 0 && stop != nullptr && *stop)
                return fail("given up");
        }
    }
    settled_ = true;
    return true;
}

#endif

}  // namespace trelvo_fwd
