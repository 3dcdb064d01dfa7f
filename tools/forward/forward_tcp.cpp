// SPDX-License-Identifier: MIT
// Syslog over plain TCP, framed by octet counting (RFC 6587): "LEN SP MSG".
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "forward_tls.h"
#include "forward_transport.h"

namespace trelvo_fwd {
namespace {

constexpr int connect_timeout_ms = 2000;
constexpr int handshake_timeout_ms = 5000;
constexpr int send_timeout_ms = 10000;  // a collector that takes nothing for this long is gone
constexpr size_t buffer_limit = 64 * 1024;

bool connect_within(int fd, const sockaddr *addr, socklen_t len, int timeout_ms,
                    const volatile int *stop, std::string &error) {
    if (::connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS) {
        error = strerror(errno);
        return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        if (stop != nullptr && *stop) {
            error = "given up";
            return false;
        }
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        error = "timed out after " + std::to_string(timeout_ms) + " ms";
        return false;
    }
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
    if (r < 0 || so_error != 0) {
        error = strerror(r < 0 ? errno : so_error);
        return false;
    }
    return true;
}

class tcp_transport final : public transport {
  public:
    tcp_transport(const collector_address &where, std::shared_ptr<tls_client> tls)
        : where_(where), tls_(std::move(tls)) {}

    bool connect(std::string &error) override {
        conn_.close();
        drop_buffer();
        return conn_.open(where_, tls_.get(), connect_timeout_ms, handshake_timeout_ms, &abandoned_,
                          error);
    }

    bool send(std::string_view message) override {
        if (!conn_.is_open()) return false;
        char prefix[24];
        prefix[sizeof prefix - 1] = ' ';
        char *p = put_decimal(prefix + sizeof prefix - 1, message.size());
        auto n = static_cast<size_t>(prefix + sizeof prefix - p);
        if (buffer_.size() + n + message.size() > buffer_limit && !push()) return false;
        buffer_.append(p, n);
        buffer_.append(message);
        ++taken_;
        return true;
    }

    bool push() override {
        if (!conn_.is_open()) return false;
        // Written into a connection the collector closed, data would vanish.
        if (!conn_.peer_alive(error_)) return broken();
        if (!conn_.write_all(buffer_, send_timeout_ms, &abandoned_, error_)) return broken();
        buffer_.clear();
        confirmed_ = taken_;
        return true;
    }

    bool confirm_all() override { return push(); }
    void abandon() override { abandoned_ = 1; }
    bool open() const override { return conn_.is_open(); }
    std::string last_error() const override { return error_; }

  private:
    bool broken() {
        conn_.close();
        drop_buffer();
        return false;
    }

    // What was not written is the caller's to resend.
    void drop_buffer() {
        buffer_.clear();
        taken_ = confirmed_;
    }

    collector_address where_;
    std::shared_ptr<tls_client> tls_;      // TLS settings, or null: plain TCP
    connection conn_;                      // to the collector, or closed
    std::string buffer_;                   // framed messages not yet written
    std::string error_;                    // why the connection broke last
    volatile sig_atomic_t abandoned_ = 0;  // set by abandon(): stop waiting
};

}  // namespace

bool write_fully(int fd, std::string_view data, int timeout_ms, const volatile int *stop,
                 std::string &error) {
    size_t done = 0;
    while (done < data.size()) {
        if (stop != nullptr && *stop) {
            error = "given up";
            return false;
        }
        ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int r = poll(&p, 1, timeout_ms);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (r == 0) errno = ETIMEDOUT;
        }
        error = w == 0 ? "connection closed" : strerror(errno);
        return false;
    }
    return true;
}

int open_tcp_connection(const collector_address &where, int timeout_ms, const volatile int *stop,
                        std::string &error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &list);
    if (rc != 0) {
        error = unresolved_host(where.host, rc);
        return -1;
    }
    std::string why = "no address";
    int connected = -1;
    for (addrinfo *a = list; a != nullptr && connected < 0; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        if (connect_within(fd, a->ai_addr, a->ai_addrlen, timeout_ms, stop, why))
            connected = fd;
        else
            ::close(fd);
    }
    freeaddrinfo(list);
    if (connected < 0) error = connect_failed(where, why);
    return connected;
}

std::unique_ptr<transport> make_tcp_transport(const collector_address &where,
                                              std::shared_ptr<tls_client> tls) {
    return std::make_unique<tcp_transport>(where, std::move(tls));
}

}  // namespace trelvo_fwd
