// SPDX-License-Identifier: MIT
// The byte stream under both transports: a non-blocking TCP socket, with
// TLS over it (OpenSSL) for relps:// and tls://.  The collector's
// certificate is always verified: its chain to the CA certificates, its
// dates, and the URL's host among its subject alternative names.
#ifndef TRELVO_TOOLS_FORWARD_TLS_H
#define TRELVO_TOOLS_FORWARD_TLS_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;

namespace trelvo_fwd {

struct tls_notes;

struct collector_address;

// The TLS options, as given.
struct tls_options {
    std::string cacert;  // --cacert FILE (PEM), or empty: the system's store
    std::string cert;    // --cert FILE (PEM, the device's certificate and its chain), or empty
    std::string key;     // --key FILE (PEM), or empty
    std::string pinned;  // --pinnedpubkey sha256//BASE64[;sha256//BASE64...], or empty
};

// Why a collector that took the TLS handshake may close the session at once.
extern const char *const not_admitted;

// Whether this build has TLS.
bool tls_built();

// The SHA-256 digests of --pinnedpubkey; false, with `error` set, when the
// text is not "sha256//BASE64" (of 32 bytes) joined by ';'.
bool parse_pinned_keys(std::string_view text, std::vector<std::string> &out, std::string &error);

// The settings every TLS connection is made with (OpenSSL's SSL_CTX).
class tls_client;

// Reads the CA certificates, the device's certificate and key.  Null, with
// `error` saying why, when one cannot be used: unreadable, not PEM, a key
// that others may read, a key that is not the certificate's.
std::shared_ptr<tls_client> make_tls_client(const tls_options &options, std::string &error);

// One connection to a collector.  Waits give up when *stop becomes set.
class connection {
  public:
    connection() = default;
    ~connection() { close(); }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // Connects within connect_timeout_ms; with `tls`, then makes the TLS
    // handshake within handshake_timeout_ms and checks the collector's
    // certificate.  False, with `error` saying why ("failed to connect to
    // HOST port PORT: ..."), when it cannot.  When the collector asked for
    // the device's certificate, it also waits (within handshake_timeout_ms)
    // for the collector to take it: TLS 1.3 says so only after the
    // handshake, and nothing may be sent before.
    bool open(const collector_address &where, tls_client *tls, int connect_timeout_ms,
              int handshake_timeout_ms, const volatile int *stop, std::string &error);

    // Writes all of `data` (TLS: in one SSL_write, records of up to 16 KiB),
    // waiting up to timeout_ms each time nothing moves.  False, with
    // `error` set, when the connection closed or failed, a wait timed out,
    // or *stop became set ("given up").
    bool write_all(std::string_view data, int timeout_ms, const volatile int *stop,
                   std::string &error);

    // Reads what has arrived, without waiting: the number of bytes, 0 when
    // nothing has, -1 (with `error` set) when the connection closed or failed.
    ssize_t read_some(char *buffer, size_t size, std::string &error);

    // For a collector that never writes: false, with `error` set, when it
    // closed the connection or failed it (a TLS alert), or over TLS wrote
    // data ("the collector answered over TLS").
    bool peer_alive(std::string &error);

    // Data (or a failure) already read from the socket and not yet taken:
    // a wait on the socket would not see it.  (Part of a record is not: only more from
    // the socket completes it.)
    bool buffered() const;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

  private:
    // What a failed TLS call (SSL_get_error's `e` for its return `ret`) means.
    std::string tls_error(int e, int ret);

    int fd_ = -1;                 // the socket, or -1
    ssl_st *ssl_ = nullptr;       // TLS over it, or null
    tls_notes *notes_ = nullptr;  // what its handshake learned (with ssl_)
    bool read_before_ = false;    // something was read on it already
    bool handshaken_ = false;     // its TLS handshake is done
    bool settled_ = false;        // and the collector took the device's certificate
    bool full_ = false;           // the last read filled its buffer: more may wait in TLS
    std::string held_error_;      // a failure read behind data, for the next read
    std::string host_;            // the collector's host, for messages
};

}  // namespace trelvo_fwd

#endif
