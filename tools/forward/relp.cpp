// SPDX-License-Identifier: MIT
// RELP over a TCP connection of our own, as rsyslog's imrelp takes it.
//
// A session: "1 open LEN offers", answered "1 rsp LEN 200 OK\n..." with the
// collector's offers (it must offer "syslog"); then "N syslog LEN MSG"
// frames, numbered one up from the open, each answered "N rsp 6 200 OK" or
// "N rsp LEN 500 reason" in the order they were sent; "N close 0", answered
// "N rsp 0".  The collector may end the session at any time with
// "0 serverclose 0".
//
// Frames are appended to one buffer and written with one send() per push;
// answers are read with one non-blocking recv() and split by relp_reader.
// The collector answers in order, so the oldest unanswered frame is always
// message confirmed_ + 1, and its transaction number is answer_txnr_.
#include "relp.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tls.h"
#include "transport.h"
#include "visible.h"

namespace trelvo_fwd {
relp_reader::result relp_reader::partial() {
    // A frame not yet whole moves to the front: the buffer holds the longest.
    if (begin_ != 0) {
        memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return more;
}

relp_reader::result relp_reader::fail(std::string why) {
    error_ = std::move(why);
    return bad;
}

relp_reader::result relp_reader::next_any(relp_answer &out) {
    const char *p = buffer_ + begin_;
    const char *end = buffer_ + end_;
    if (p == end) {
        begin_ = end_ = 0;
        return more;
    }
    // TXNR: 1 to 10 digits.
    uint64_t txnr = 0;
    const char *start = p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        if (p - start == 10) return fail("a transaction number of more than 10 digits");
        txnr = txnr * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == end) return partial();
    if (p == start || *p != ' ') return fail("a frame that does not start with its number");
    // COMMAND: 1 to 32 letters.
    start = ++p;
    for (; p != end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')); ++p)
        if (p - start == 32) return fail("a command of more than 32 letters");
    if (p == end) return partial();
    if (p == start || *p != ' ') return fail("a frame without a command");
    std::string_view command(start, static_cast<size_t>(p - start));
    // DATALEN: 1 to 9 digits, at most max_data.
    size_t length = 0;
    start = ++p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        length = length * 10 + static_cast<size_t>(*p - '0');
        if (p - start == 9 || length > max_data)
            return fail("a frame of more than " + std::to_string(max_data) + " bytes of data");
    }
    if (p == end) return partial();
    if (p == start) return fail("a frame without its length");
    if (length != 0) {
        if (*p != ' ') return fail("no space before a frame's data");
        ++p;
    }
    if (static_cast<size_t>(end - p) < length + 1) return partial();
    if (p[length] != '\n') return fail("a frame that does not end where its length says");
    // "rsp" by hand: this runs once per message.
    bool rsp = command.size() == 3 && command[0] == 'r' && command[1] == 's' && command[2] == 'p';
    bool serverclose = !rsp && command == "serverclose";
    if (!rsp && !serverclose)
        return fail("the command \"" + std::string(command) + "\" from the collector");
    out.txnr = txnr;
    out.serverclose = serverclose;
    out.ok = false;
    out.data = std::string_view(p, length);
    begin_ = static_cast<size_t>(p + length + 1 - buffer_);
    return frame;
}

namespace {

constexpr int connect_timeout_ms = 2000;
constexpr int handshake_timeout_ms = 5000;
// A collector that answers nothing for this long is gone (stopped, or cut
// off without a reset): counted from the last answer, or from the frame
// sent while none was due, so that the next collector takes over within
// 10 s.
constexpr int answer_timeout_ms = 8000;
constexpr int close_timeout_ms = 1000;  // for the answer to "close" when ending
constexpr int poll_slice_ms = 250;      // how late a wait notices abandon()
constexpr int window_nap_ms = 1;        // between looks at the answers to a full window
constexpr std::string_view open_offers =
    "relp_version=0\nrelp_software=trelvo-cat\ncommands=syslog";

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The 3-digit status at the start of an answer's data, or -1.
int status_of(std::string_view data) {
    if (data.size() < 3 || (data.size() > 3 && data[3] != ' ' && data[3] != '\n')) return -1;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (data[i] < '0' || data[i] > '9') return -1;
        code = code * 10 + (data[i] - '0');
    }
    return code;
}

// Whether the answer to "open" offers the command "syslog":
// "200 OK\nrelp_version=0\n...\ncommands=syslog[,other...]".
bool offers_syslog(std::string_view data) {
    size_t at = 0;
    while ((at = data.find('\n', at)) != std::string_view::npos) {
        std::string_view line = data.substr(++at);
        line = line.substr(0, line.find('\n'));
        constexpr std::string_view key = "commands=";
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty()) {
            size_t comma = line.find(',');
            if (line.substr(0, comma) == "syslog") return true;
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return false;
}

// The first line of what the collector said, for a message: escaped as
// records are on a terminal, since it goes to standard error as it is.
std::string first_line(std::string_view data) {
    return trelvo_cat::visible(data.substr(0, std::min<size_t>(data.find('\n'), 200)));
}

// Room for a frame's header: a number, a command of up to 32 letters, a
// length, and the spaces between.
constexpr size_t frame_header_room = 80;

// "TXNR COMMAND DATALEN " written just before `end` (no space after DATALEN
// when there is no data to follow); returns where it starts.
char *put_frame_header(char *end, uint64_t txnr, std::string_view command, size_t length) {
    if (length != 0) *--end = ' ';
    end = put_decimal(end, length);
    *--end = ' ';
    end -= command.size();
    memcpy(end, command.data(), command.size());
    *--end = ' ';
    return put_decimal(end, txnr);
}

// Frames not yet written, in one block filled by hand: std::string's
// appends would cost more than the copies, three times per message.
class frame_buffer {
  public:
    static constexpr size_t capacity = 64 * 1024;

    frame_buffer() : data_(new char[capacity]) {}
    size_t room() const { return capacity - size_; }
    // The caller made sure of room().
    void put(const char *p, size_t n) {
        memcpy(data_.get() + size_, p, n);
        size_ += n;
    }
    void put(char c) { data_[size_++] = c; }
    std::string_view view() const { return {data_.get(), size_}; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

  private:
    std::unique_ptr<char[]> data_;  // capacity bytes
    size_t size_ = 0;               // of them filled
};

class relp_transport final : public transport {
  public:
    relp_transport(const collector_address &where, uint32_t last_txnr,
                   std::shared_ptr<tls_client> tls)
        : where_(where), tls_(std::move(tls)), last_txnr_(last_txnr < 3 ? 3 : last_txnr) {}
    ~relp_transport() override { end_session(); }

    bool connect(std::string &error) override {
        close_socket();
        taken_ = confirmed_;
        if (!open_session()) {
            error = error_;
            return false;
        }
        return true;
    }

    bool send(std::string_view message) override {
        if (!conn_.is_open() || (!refused_.empty() && !refusal_settled())) return false;
        // The last number is kept for "close".
        if (txnr_ >= last_txnr_ && !renew_session()) return false;
        // A full window waits for half of it to be answered, taking the
        // answers a millisecond's worth at a time: past the collector's
        // rate, waiting for one answer would send one frame per answer, and
        // waking for each would cost a recv and a setsockopt per answer.
        // The half still unanswered keeps the collector busy meanwhile.
        if (taken_ - confirmed_ >= relp_window) {
            uint64_t due = taken_ - relp_window / 2;
            if (!flush() ||
                !await([&] { return confirmed_ >= due; }, answer_timeout_ms, window_nap_ms))
                return false;
        }
        if (!append_frame("syslog", message)) return false;
        if (taken_ == confirmed_) answers_due_ms_ = monotonic_ms();
        ++taken_;
        return true;
    }

    bool push() override {
        return flush() && receive() && (refused_.empty() || refusal_settled()) &&
               answered_in_time();
    }

    bool confirm_all() override {
        if (!conn_.is_open()) return taken_ == confirmed_;
        return push() && await([&] { return confirmed_ == taken_; }, answer_timeout_ms);
    }

    void end() override { end_session(); }
    void abandon() override { abandoned_ = 1; }
    bool open() const override { return conn_.is_open(); }
    std::string last_error() const override { return error_; }

  private:
    enum class phase {
        opening,  // "open" sent, its answer due
        open,     // sending messages
        closing,  // "close" sent after the last message
        closed,   // "close" was answered
    };

    // Connects and opens a session; false, with error_ set, when that fails.
    bool open_session() {
        collector_ended_ = false;
        answered_upto_ = answered_ = 0;
        refused_later_.clear();
        refused_.clear();
        reader_.reset();
        out_.clear();
        if (!conn_.open(where_, tls_.get(), connect_timeout_ms, handshake_timeout_ms, &abandoned_,
                        error_))
            return false;
        txnr_ = answer_txnr_ = 1;
        phase_ = phase::opening;
        if (append_frame("open", open_offers) && flush() &&
            await([&] { return phase_ != phase::opening; }, answer_timeout_ms))
            return true;
        // imrelp checks the name of the device's certificate only now.
        if (tls_ != nullptr && (error_ == "the collector ended the session" ||
                                error_ == "the collector closed the connection"))
            error_ += std::string(" before opening it: ") + not_admitted;
        // A syslog port takes "open" for a message and answers nothing.
        if (error_ == silent())
            error_ = "no answer to the RELP session's opening for " +
                     std::to_string(answer_timeout_ms / 1000) + " s" +
                     (tls_ != nullptr ? " (a syslog port over TLS? use tls://)"
                                      : " (a plain syslog port? use tcp://)");
        error_ = connect_failed(where_, error_);
        return false;
    }

    // Ends the session once everything is answered and opens the next one
    // (its numbers start at 1 again).
    bool renew_session() {
        if (!confirm_all() || !close_session(answer_timeout_ms)) return broken();
        close_socket();
        if (!open_session()) return broken();
        return true;
    }

    // Sends "close" and waits for its answer (which follows every other one).
    bool close_session(int timeout_ms) {
        phase_ = phase::closing;
        return append_frame("close", {}) && flush() &&
               await([&] { return phase_ == phase::closed; }, timeout_ms);
    }

    // A clean end when there is a session: "close", its answer, briefly.
    void end_session() {
        if (conn_.is_open() && phase_ == phase::open && !abandoned_)
            close_session(close_timeout_ms);
        close_socket();
    }

    // A frame with the next number, after the ones buffered: into the
    // block, or written on its own when it is larger than the block.
    bool append_frame(std::string_view command, std::string_view data) {
        char header[frame_header_room];
        char *begin = put_frame_header(header + sizeof header, txnr_, command, data.size());
        auto header_size = static_cast<size_t>(header + sizeof header - begin);
        size_t frame = header_size + data.size() + 1;
        if (frame > out_.room() && !flush()) return false;
        if (frame <= out_.room()) {
            out_.put(begin, header_size);
            // "close" has no data, and its view not even a pointer for memcpy.
            if (!data.empty()) out_.put(data.data(), data.size());
            out_.put('\n');
        } else if (!write_alone(std::string(begin, header_size).append(data).append(1, '\n'))) {
            return false;
        }
        ++txnr_;
        return true;
    }

    // Writes out what is buffered.
    bool flush() {
        if (!conn_.is_open()) return false;
        if (out_.empty()) return true;
        if (!conn_.write_all(out_.view(), answer_timeout_ms, &abandoned_, error_))
            return write_failed();
        out_.clear();
        return true;
    }

    // A frame larger than the buffer, after what is buffered.
    bool write_alone(const std::string &frame) {
        return conn_.write_all(frame, answer_timeout_ms, &abandoned_, error_) || write_failed();
    }

    // A write failed: the collector may have said why just before (answers,
    // a refusal, "serverclose", its end of the connection), which tells more
    // than the write's broken pipe or reset.
    bool write_failed() {
        std::string why = error_;
        for (int i = 0; i < 16 && conn_.is_open(); ++i) {
            pollfd p{conn_.fd(), POLLIN, 0};
            if (!conn_.buffered() && poll(&p, 1, 0) <= 0) break;
            if (!receive()) break;
        }
        if (!collector_ended_) error_ = why;
        return broken();
    }

    // Takes whatever answers have arrived, without waiting.
    bool receive() {
        if (!conn_.is_open()) return false;
        ssize_t r = conn_.read_some(reader_.space(), reader_.room(), error_);
        if (r < 0) {
            collector_ended_ =
                collector_ended_ || error_.rfind("the collector closed the connection", 0) == 0;
            return broken();
        }
        if (r == 0) return true;
        reader_.received(static_cast<size_t>(r));
        uint64_t before = confirmed_;
        struct note_progress {  // however the loop ends
            relp_transport &t;
            uint64_t before;
            ~note_progress() {
                if (t.confirmed_ + t.answered_ != before) t.answers_due_ms_ = monotonic_ms();
            }
        } progress{*this, before + answered_};
        relp_answer a;
        relp_reader::result got;
        while ((got = reader_.next(a)) == relp_reader::frame) {
            // The usual answer, here rather than in a call.
            if (a.ok && a.txnr == answer_txnr_ && taken_ != confirmed_ &&
                phase_ != phase::opening && refused_.empty()) {
                ++answer_txnr_;
                ++confirmed_;
            } else if (!take(a)) {
                return false;
            }
        }
        if (got == relp_reader::bad) return protocol_error(reader_.error());
        return true;
    }

    // Frames were sent and none answered for answer_timeout_ms: the
    // collector is gone, even though its connection is still open.
    bool answered_in_time() {
        if (taken_ == confirmed_ || monotonic_ms() - answers_due_ms_ < answer_timeout_ms)
            return true;
        error_ = silent();
        return broken();
    }
    static std::string silent() {
        return "no answer from the collector for " + std::to_string(answer_timeout_ms / 1000) +
               " s";
    }

    // Waits for answers until done() holds, up to timeout_ms without any
    // (counted from the last answer while messages wait for theirs);
    // after answers that were not yet enough, naps nap_ms before the next.
    template <typename Done>
    bool await(Done done, int timeout_ms, int nap_ms = 0) {
        int64_t deadline =
            (taken_ != confirmed_ && phase_ == phase::open ? answers_due_ms_ : monotonic_ms()) +
            timeout_ms;
        while (!done()) {
            if (abandoned_) {
                error_ = "given up";
                return broken();
            }
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                error_ = timeout_ms == answer_timeout_ms
                             ? silent()
                             : "no answer from the collector for " +
                                   std::to_string(timeout_ms / 1000) + " s";
                return broken();
            }
            ack_at_once();
            // TLS may hold answers already read from the socket.
            pollfd p{conn_.fd(), POLLIN, 0};
            int r = conn_.buffered()
                        ? 1
                        : poll(&p, 1, static_cast<int>(std::min<int64_t>(left, poll_slice_ms)));
            if (r < 0 && errno != EINTR) {
                error_ = strerror(errno);
                return broken();
            }
            if (r <= 0) continue;
            uint64_t before = confirmed_ + answered_;
            phase was = phase_;
            if (!receive()) return false;
            if (!refused_.empty() && !draining_) return refusal_settled();
            if (confirmed_ + answered_ != before || phase_ != was) {
                deadline = monotonic_ms() + timeout_ms;
                if (nap_ms != 0 && !done()) {
                    timespec nap{0, nap_ms * 1000000L};
                    nanosleep(&nap, nullptr);  // a signal cuts it short: abandoned_ is seen
                }
            }
        }
        return true;
    }

    // Acknowledges what arrives at once: the collector may hold its answers
    // back until the ones before are acknowledged (Nagle), which a client
    // that sends nothing meanwhile would delay by the kernel's delayed ACK.
    void ack_at_once() {
        int one = 1;
        setsockopt(conn_.fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

    // One answer, in order: the oldest unanswered frame's.
    bool take(const relp_answer &a) {
        if (phase_ == phase::closed) return true;  // imrelp's "serverclose" after "close"
        if (a.serverclose) {
            collector_ended_ = true;
            error_ = "the collector ended the session";
            return broken();
        }
        bool due = phase_ == phase::opening || taken_ != confirmed_ || phase_ == phase::closing;
        if (!due || a.txnr != answer_txnr_)
            return protocol_error("an answer to frame " + std::to_string(a.txnr) +
                                  (due ? " where " + std::to_string(answer_txnr_) + " was due"
                                       : " where none was due"));
        ++answer_txnr_;
        if (phase_ == phase::opening) return opened(a.data);
        if (taken_ == confirmed_) {  // the answer to "close"
            phase_ = phase::closed;
            return true;
        }
        int status = status_of(a.data);
        if (status == 200) {
            if (refused_.empty())
                ++confirmed_;
            else
                ++answered_;
            return true;
        }
        if (status < 0) return protocol_error("an answer without a status");
        // The refused message is the caller's to resend, after a pause: this
        // session ends once the frames sent after it are answered too (the
        // collector goes on with them), so that only what was refused is
        // sent again.
        if (refused_.empty()) {
            answered_ = confirmed_;
            error_ = "the collector refused a message: " + first_line(a.data);
        }
        refused_.push_back(++answered_);
        ++refusals_;
        collector_ended_ = true;
        return true;
    }

    // After a refusal: waits for the answers to the frames sent after it
    // (while nothing more is sent), then ends the session.  True while there
    // was none.
    bool refusal_settled() {
        if (refused_.empty() || draining_) return true;
        draining_ = true;
        std::string why = error_;
        await([&] { return answered_ == taken_; }, answer_timeout_ms);
        draining_ = false;
        error_ = why;  // what was refused tells more than what came after
        return broken();
    }

    bool opened(std::string_view data) {
        if (status_of(data) != 200) {
            error_ = "the collector refused the RELP session: " + first_line(data);
            return broken();
        }
        if (!offers_syslog(data)) {
            error_ = "the collector does not offer RELP's syslog command";
            return broken();
        }
        phase_ = phase::open;
        return true;
    }

    bool protocol_error(const std::string &what) {
        error_ = "RELP protocol error: " + what;
        return broken();
    }

    // The session is over; what was not answered is the caller's to resend.
    bool broken() {
        close_socket();
        taken_ = confirmed_;
        if (!refused_.empty()) {
            answered_upto_ = answered_;
            refused_later_.swap(refused_);
            refused_.clear();
        }
        return false;
    }

    void close_socket() {
        conn_.close();
        out_.clear();
    }

    collector_address where_;
    std::shared_ptr<tls_client> tls_;      // TLS settings, or null: plain TCP
    uint32_t last_txnr_;                   // the highest number a session uses (for "close")
    connection conn_;                      // to the collector, or closed
    phase phase_ = phase::closed;          // where the session stands
    uint32_t txnr_ = 1;                    // the next frame's number
    uint32_t answer_txnr_ = 1;             // the number the next answer must have
    int64_t answers_due_ms_ = 0;           // since when answers are awaited (taken_ != confirmed_)
    frame_buffer out_;                     // frames not yet written
    relp_reader reader_;                   // answers not yet taken
    std::string error_;                    // why the session failed last
    volatile sig_atomic_t abandoned_ = 0;  // set by abandon(): stop waiting
    // After a refusal in this session (confirmed_ then stays where it was):
    std::vector<uint64_t> refused_;  // the messages refused, in order; empty: none
    uint64_t answered_ = 0;          // messages answered, 200 or not
    bool draining_ = false;          // waiting for the answers after a refusal
};

}  // namespace

std::unique_ptr<transport> make_relp_transport(const collector_address &where, uint32_t last_txnr,
                                               std::shared_ptr<tls_client> tls) {
    return std::make_unique<relp_transport>(where, last_txnr, std::move(tls));
}

}  // namespace trelvo_fwd
