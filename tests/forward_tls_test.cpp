// SPDX-License-Identifier: MIT
// TLS under relps:// and tls:// against a collector of the test's own
// (OpenSSL's server side, in a process of its own) whose bytes go out
// through a link the test shapes: slow, stalled inside a record, or with a
// close or a bad record right behind an answer.  Each case runs in a child
// with a private /tmp, where its certificate is made.
#include "tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "transport.h"
#include "loopback_listener.h"

namespace {

constexpr const char *cert_path = "/tmp/collector.pem";
constexpr const char *key_path = "/tmp/collector.key";

// A self-signed certificate for `names` (subject alternative names) and
// its key, into cert_path and key_path: the device takes it as its CA too.
void make_identity(const char *names) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("collector.test"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, names},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        ASSERT_NE(e, nullptr);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    FILE *f = fopen(cert_path, "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, x);
    fclose(f);
    int fd = open(key_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    f = fdopen(fd, "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void nap_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// How the collector's bytes after the handshake reach the device.
struct link_shape {
    size_t slice = 0;        // bytes per write (0: all at once)
    int pause_ms = 0;        // between slices
    size_t stall_after = 0;  // once, after this many bytes (0: never)...
    int stall_ms = 0;        // ...nothing for this long
    enum { none, close_notify, bad_record } tail = none;  // right behind an answer
    int tail_after = 0;  // to this many syslog frames (with a tail)
    // A RELP port: whatever comes is answered "0 serverclose 0" and the
    // connection closed, as imrelp does with what is no RELP.
    bool relp_port = false;
    bool syslog_port = false;  // takes everything, answers nothing
    bool closes = false;       // with relp_port: closes without a word
};

// The collector's side of one connection: RELP answered in a TLS record
// each, written out through the link.
class fake_collector {
  public:
    fake_collector(int fd, const link_shape &shape) : fd_(fd), shape_(shape) {}

    void run(int report) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_num_tickets(ctx, 0);
        if (SSL_CTX_use_certificate_file(ctx, cert_path, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key_path, SSL_FILETYPE_PEM) != 1)
            _exit(3);
        ssl_ = SSL_new(ctx);
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE), out_);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        for (int r; (r = SSL_accept(ssl_)) != 1;) {
            drain(false);
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !readable()) _exit(4);
        }
        drain(false);
        const char *sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
        std::string said = std::string(sni != nullptr ? sni : "") + "\n";
        if (write(report, said.data(), said.size()) < 0) _exit(5);
        relp();
    }

  private:
    bool readable() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 30000) == 1;
    }

    // What OpenSSL wrote, out to the socket in the link's shape.
    void drain(bool shaped) {
        char buf[16384];
        std::string bytes;
        for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<size_t>(n));
        bytes += extra_;
        extra_.clear();
        size_t done = 0;
        while (done < bytes.size()) {
            size_t n = bytes.size() - done;
            if (shaped && shape_.slice != 0) n = std::min(n, shape_.slice);
            if (shaped && shape_.stall_after > sent_) n = std::min(n, shape_.stall_after - sent_);
            put(bytes.data() + done, n);
            done += n;
            sent_ += shaped ? n : 0;
            if (shaped && shape_.stall_after != 0 && sent_ == shape_.stall_after && !stalled_) {
                stalled_ = true;
                nap_ms(shape_.stall_ms);
            } else if (shaped && shape_.pause_ms != 0 && done < bytes.size()) {
                nap_ms(shape_.pause_ms);
            }
        }
    }

    void put(const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EAGAIN) {
                pollfd q{fd_, POLLOUT, 0};
                poll(&q, 1, 1000);
                continue;
            }
            if (w <= 0) _exit(0);  // the device went away
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    void answer(const std::string &txnr, const std::string &data) {
        std::string frame =
            txnr + " rsp " + std::to_string(data.size()) + (data.empty() ? "" : " " + data) + "\n";
        SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
    }

    void relp() {
        if (shape_.relp_port) {
            char buf[4096];
            while (SSL_read(ssl_, buf, sizeof buf) <= 0)
                if (SSL_get_error(ssl_, -1) != SSL_ERROR_WANT_READ || !readable()) _exit(0);
            if (!shape_.closes) SSL_write(ssl_, "0 serverclose 0\n", 16);
            drain(false);
            close(fd_);
            _exit(0);
        }
        if (shape_.syslog_port) hold_open();
        std::string in;
        int syslog = 0;
        for (;;) {
            char buf[4096];
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !readable()) _exit(0);
                continue;
            }
            in.append(buf, static_cast<size_t>(n));
            for (;;) {
                size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
                if (sp2 == std::string::npos) break;
                size_t len_end = in.find_first_not_of("0123456789", sp2 + 1);
                if (len_end == std::string::npos) break;
                size_t len = std::stoul(in.substr(sp2 + 1, len_end - sp2 - 1));
                size_t data_at = len_end + (len != 0 ? 1 : 0);
                if (in.size() < data_at + len + 1) break;
                std::string txnr = in.substr(0, sp1), command = in.substr(sp1 + 1, sp2 - sp1 - 1);
                in.erase(0, data_at + len + 1);
                if (command == "open") {
                    // The link is shaped from the first message on.
                    answer(txnr, "200 OK\nrelp_version=0\nrelp_software=test\ncommands=syslog");
                    drain(false);
                } else if (command == "close")
                    answer(txnr, "");
                else
                    answer(txnr, "200 OK");
                if (command == "syslog" && ++syslog == shape_.tail_after) {
                    if (shape_.tail == link_shape::close_notify) SSL_shutdown(ssl_);
                    // A record of application data whose tag is wrong.
                    if (shape_.tail == link_shape::bad_record)
                        extra_ = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
                    drain(true);
                    hold_open();
                }
            }
            drain(true);
        }
    }

    // After its tail the collector keeps the connection open and quiet
    // until the device closes it.
    void hold_open() {
        char buf[4096];
        for (int i = 0; i < 120; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1000) == 1 && recv(fd_, buf, sizeof buf, 0) <= 0) break;
        }
        _exit(0);
    }

    int fd_;
    link_shape shape_;
    SSL *ssl_ = nullptr;
    BIO *out_ = nullptr;    // what OpenSSL writes, before the link
    std::string extra_;     // raw bytes to go out after it
    size_t sent_ = 0;       // bytes shaped so far
    bool stalled_ = false;  // the stall is over
};

// The collector in a process of its own (its CPU is not the device's), on
// a port of 127.0.0.1; it serves one connection.
struct collector_process {
    pid_t pid = -1;
    int report = -1;  // what it says: the server name the device sent
    std::string port;

    explicit collector_process(const link_shape &shape) {
        int listener = trelvo_test::listen_on_loopback(port);
        int fds[2];
        if (listener < 0 || pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) _exit(2);
            fake_collector(fd, shape).run(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        close(listener);
        report = fds[0];
    }
    ~collector_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (report >= 0) close(report);
    }
    // The server name it got (once the handshake is done).
    std::string server_name() {
        std::string got;
        char c;
        while (read(report, &c, 1) == 1 && c != '\n') got += c;
        return got;
    }
};

std::shared_ptr<trelvo_fwd::tls_client> device_tls() {
    trelvo_fwd::tls_options o;
    o.cacert = cert_path;
    std::string error;
    auto tls = trelvo_fwd::make_tls_client(o, error);
    EXPECT_NE(tls, nullptr) << error;
    return tls;
}

trelvo_fwd::collector_address relps_at(const std::string &port, const char *host = "127.0.0.1") {
    trelvo_fwd::collector_address a;
    a.relp = a.tls = true;
    a.host = host;
    a.port = port;
    return a;
}

// ---- Each mistake in a file given says what is wrong with it.

struct file_case {
    std::string name;
    const char *option;              // --cacert, --cert or --key
    void (*make)(const char *path);  // what is at the path given
    std::string said;                // after "PATH"
};

void PrintTo(const file_case &c, std::ostream *os) {
    *os << c.name;
}

void nothing(const char *) {}
void directory(const char *path) {
    ASSERT_EQ(mkdir(path, 0700), 0);
}
void fifo(const char *path) {
    ASSERT_EQ(mkfifo(path, 0600), 0);
}
// Certificates over and over, past 1 MiB.
void oversized(const char *path) {
    std::string pem = trelvo_test::read_file(cert_path);
    std::string text;
    while (text.size() <= (1u << 20)) text += pem;
    trelvo_test::write_file(path, text);
    ASSERT_EQ(chmod(path, 0600), 0);
}
void not_pem(const char *path) {
    trelvo_test::write_file(path, "certificate\n");
    ASSERT_EQ(chmod(path, 0600), 0);
}
void only_a_key(const char *path) {
    trelvo_test::write_file(path, trelvo_test::read_file(key_path));
    ASSERT_EQ(chmod(path, 0600), 0);
}

class FileGiven : public testing::TestWithParam<file_case> {};

TEST_P(FileGiven, IsRefusedInPlainWords) {
    const file_case &c = GetParam();
    trelvo_test::child_options within;
    within.timeout_seconds = 30;  // a FIFO opened for reading would wait for a writer
    auto result = trelvo_test::run_in_child(
        [&] {
            make_identity("DNS:collector.test");
            const char *path = "/tmp/given";
            c.make(path);
            trelvo_fwd::tls_options o;
            o.cacert = cert_path;
            o.cert = cert_path;
            o.key = key_path;
            std::string option = c.option;
            (option == "--cacert" ? o.cacert : option == "--cert" ? o.cert : o.key) = path;
            std::string error;
            EXPECT_EQ(trelvo_fwd::make_tls_client(o, error), nullptr);
            EXPECT_EQ(error, c.said);
        },
        within);
    EXPECT_TRUE(result.passed) << result.err;
}

const std::string missing = ": No such file or directory";
INSTANTIATE_TEST_SUITE_P(
    Mistakes, FileGiven,
    testing::Values(
        file_case{"MissingCacert", "--cacert", nothing,
                  "cannot read --cacert /tmp/given" + missing},
        file_case{"MissingCert", "--cert", nothing, "cannot read --cert /tmp/given" + missing},
        file_case{"MissingKey", "--key", nothing, "cannot read --key /tmp/given" + missing},
        file_case{"DirectoryCacert", "--cacert", directory,
                  "--cacert /tmp/given is no regular file"},
        file_case{"DirectoryCert", "--cert", directory, "--cert /tmp/given is no regular file"},
        file_case{"DirectoryKey", "--key", directory, "--key /tmp/given is no regular file"},
        file_case{"FifoCacert", "--cacert", fifo, "--cacert /tmp/given is no regular file"},
        file_case{"FifoCert", "--cert", fifo, "--cert /tmp/given is no regular file"},
        file_case{"FifoKey", "--key", fifo, "--key /tmp/given is no regular file"},
        file_case{"OversizedCacert", "--cacert", oversized,
                  "--cacert /tmp/given is larger than 1 MiB: no PEM file of certificates or a "
                  "key is"},
        file_case{"OversizedCert", "--cert", oversized,
                  "--cert /tmp/given is larger than 1 MiB: no PEM file of certificates or a key "
                  "is"},
        file_case{"OversizedKey", "--key", oversized,
                  "--key /tmp/given is larger than 1 MiB: no PEM file of certificates or a key "
                  "is"},
        file_case{"NotPemCacert", "--cacert", not_pem,
                  "cannot read --cacert /tmp/given: no PEM certificate in it"},
        file_case{"NotPemCert", "--cert", not_pem,
                  "cannot read --cert /tmp/given: no PEM certificate in it"},
        file_case{"AKeyAsCacert", "--cacert", only_a_key,
                  "cannot read --cacert /tmp/given: no PEM certificate in it"},
        file_case{"AKeyAsCert", "--cert", only_a_key,
                  "cannot read --cert /tmp/given: no PEM certificate in it"}),
    trelvo_test::case_name());

// ---- A slow or stalled link costs the device no CPU while it waits.

struct slow_case {
    std::string name;
    link_shape shape;
    int messages;
};

void PrintTo(const slow_case &c, std::ostream *os) {
    *os << c.name;
}

class SlowLink : public testing::TestWithParam<slow_case> {};

TEST_P(SlowLink, TheWaitForAnswersSleeps) {
    const slow_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&] {
        make_identity("DNS:collector.test,IP:127.0.0.1");
        collector_process collector(c.shape);
        ASSERT_GT(collector.pid, 0);
        auto t = trelvo_fwd::make_relp_transport(relps_at(collector.port),
                                                 trelvo_fwd::relp_last_txnr, device_tls());
        std::string error;
        ASSERT_TRUE(t->connect(error)) << error;
        double before = cpu_seconds();
        for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(t->send("message " + std::to_string(i)));
        ASSERT_TRUE(t->confirm_all()) << t->last_error();
        EXPECT_EQ(t->confirmed(), static_cast<uint64_t>(c.messages));
        // The link takes seconds; the device sleeps through them (a busy
        // loop would spend about as much CPU as the link takes).
        double cpu = cpu_seconds() - before;
        EXPECT_LT(cpu, 1.0) << "CPU seconds while waiting for the answers";
    });
    EXPECT_TRUE(result.passed) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Links, SlowLink,
                         testing::Values(
                             // 8 bytes every 50 ms: about five seconds for the answers.
                             slow_case{"EightBytesEvery50ms", {8, 50, 0, 0}, 20},
                             // Part of the first answer's record, then nothing for 4 s.
                             slow_case{"ARecordCutShortFor4s", {0, 0, 10, 4000}, 3}),
                         trelvo_test::case_name());

// ---- What comes in the same read as answers is taken at once.

struct tail_case {
    std::string name;
    link_shape shape;
    std::string said;  // why the session ended
};

void PrintTo(const tail_case &c, std::ostream *os) {
    *os << c.name;
}

class ErrorBehindAnAnswer : public testing::TestWithParam<tail_case> {};

TEST_P(ErrorBehindAnAnswer, EndsTheSessionWithItsOwnCause) {
    const tail_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&] {
        make_identity("DNS:collector.test,IP:127.0.0.1");
        collector_process collector(c.shape);
        ASSERT_GT(collector.pid, 0);
        auto t = trelvo_fwd::make_relp_transport(relps_at(collector.port),
                                                 trelvo_fwd::relp_last_txnr, device_tls());
        std::string error;
        ASSERT_TRUE(t->connect(error)) << error;
        // The collector answers the first and ends the session in the
        // same write, then keeps the connection open and says nothing
        // more: only what came with the answer tells that the session is
        // over (not the answer timeout's silence).
        ASSERT_TRUE(t->send("answered"));
        ASSERT_TRUE(t->send("never answered"));
        EXPECT_FALSE(t->confirm_all());
        EXPECT_EQ(t->last_error(), c.said);
        EXPECT_EQ(t->confirmed(), 1u);
        EXPECT_EQ(t->taken(), 1u);
    });
    EXPECT_TRUE(result.passed) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Tails, ErrorBehindAnAnswer,
                         testing::Values(tail_case{"CloseNotify",
                                                   {0, 0, 0, 0, link_shape::close_notify, 1},
                                                   "the collector closed the connection"},
                                         tail_case{"BadRecord",
                                                   {0, 0, 0, 0, link_shape::bad_record, 1},
                                                   "TLS: decryption failed or bad record mac"}),
                         trelvo_test::case_name());

// ---- A host name with a trailing dot (fully qualified) is the same name.

TEST(TrailingDot, IsNotSentAsTheServerNameNorChecked) {
    auto result = trelvo_test::run_in_child([] {
        // The name resolves only here: a hosts file of the child's own.
        trelvo_test::write_file("/tmp/hosts", "127.0.0.1 collector.test.\n");
        ASSERT_EQ(mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        make_identity("DNS:collector.test");
        collector_process collector({});
        ASSERT_GT(collector.pid, 0);
        auto t = trelvo_fwd::make_relp_transport(relps_at(collector.port, "collector.test."),
                                                 trelvo_fwd::relp_last_txnr, device_tls());
        std::string error;
        ASSERT_TRUE(t->connect(error)) << error;
        EXPECT_EQ(collector.server_name(), "collector.test");
    });
    EXPECT_TRUE(result.passed) << result.err;
}

// ---- relps:// to a syslog port over TLS: the open is never answered.

TEST(SyslogPortOverTls, IsSaidWithAHint) {
    auto result = trelvo_test::run_in_child([] {
        make_identity("DNS:collector.test,IP:127.0.0.1");
        link_shape shape;
        shape.syslog_port = true;
        collector_process collector(shape);
        ASSERT_GT(collector.pid, 0);
        auto t = trelvo_fwd::make_relp_transport(relps_at(collector.port),
                                                 trelvo_fwd::relp_last_txnr, device_tls());
        std::string error;
        EXPECT_FALSE(t->connect(error));
        EXPECT_EQ(error, "failed to connect to 127.0.0.1 port " + collector.port +
                             ": no answer to the RELP session's opening for 8 s (a syslog port "
                             "over TLS? use tls://)");
    });
    EXPECT_TRUE(result.passed) << result.err;
}

// ---- tls:// to a RELP port over TLS is found before anything counts.

struct early_end_case {
    std::string name;
    bool closes;       // without answering
    std::string said;  // why the session ended
};

void PrintTo(const early_end_case &c, std::ostream *os) {
    *os << c.name;
}

class EarlyEndOverTls : public testing::TestWithParam<early_end_case> {};

// A TLS collector that ends the session at the first frames: imrelp's TLS
// port answers them first (a RELP port, said so); one that only closes is
// no RELP port.  Nothing counts as arrived either way.
TEST_P(EarlyEndOverTls, IsSaidAndNothingCountsAsArrived) {
    const early_end_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&c] {
        make_identity("DNS:collector.test,IP:127.0.0.1");
        link_shape shape;
        shape.relp_port = true;
        shape.closes = c.closes;
        collector_process collector(shape);
        ASSERT_GT(collector.pid, 0);
        trelvo_fwd::collector_address where = relps_at(collector.port);
        where.relp = false;
        auto t = trelvo_fwd::make_tcp_transport(where, device_tls());
        std::string error;
        ASSERT_TRUE(t->connect(error)) << error;
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(t->send("message " + std::to_string(i)));
        EXPECT_FALSE(t->confirm_all());
        EXPECT_EQ(t->last_error(), c.said);
        EXPECT_EQ(t->confirmed(), 0u);
    });
    EXPECT_TRUE(result.passed) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, EarlyEndOverTls,
    testing::Values(early_end_case{"RelpPort", false,
                                   "the collector answered over TLS (a RELP port? relps:// "
                                   "speaks RELP)"},
                    early_end_case{"Closes", true, "the collector closed the connection"}),
    trelvo_test::case_name());

}  // namespace
