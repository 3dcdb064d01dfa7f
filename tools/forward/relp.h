// SPDX-License-Identifier: MIT
// What a RELP collector sends back: its frames, "TXNR SP COMMAND SP
// DATALEN [SP DATA] LF", split out of whatever the socket delivered.
#ifndef TRELVO_TOOLS_FORWARD_RELP_H
#define TRELVO_TOOLS_FORWARD_RELP_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace trelvo_fwd {

// One frame from the collector.
struct relp_answer {
    uint64_t txnr = 0;         // the frame it answers ("rsp"), 0 for "serverclose"
    bool serverclose = false;  // the collector ends the session
    bool ok = false;           // "rsp" with exactly "200 OK": the message arrived
    std::string_view data;     // "200 OK", "500 reason", ...; valid until the next receive
};

// Collects the collector's bytes and splits them into frames.  Answers are
// a few bytes each; anything with more data than max_data is not one.
class relp_reader {
  public:
    static constexpr size_t max_data = 4096;
    enum result { frame, more, bad };

    // Where the next bytes may be received, and how many fit.
    char *space() { return buffer_ + end_; }
    size_t room() const { return sizeof buffer_ - end_; }
    // `n` bytes were received at space().
    void received(size_t n) { end_ += n; }

    // The next whole frame; `more` when it has not fully arrived yet; `bad`,
    // with error() saying why, when the bytes are no RELP the client takes.
    result next(relp_answer &out) {
        // Nearly every answer is "TXNR rsp 6 200 OK\n" with a number of at
        // most nine digits: taken in a few loads, in 32 bits.
        const char *p = buffer_ + begin_;
        const char *end = buffer_ + end_;
        const char *start = p;
        uint32_t txnr = 0;
        for (; p != end && p - start < 9 && static_cast<unsigned char>(*p - '0') < 10; ++p)
            txnr = txnr * 10 + static_cast<uint32_t>(*p - '0');
        if (p == start || end - p < 14 || !ok_at(p)) return next_any(out);
        out.txnr = txnr;
        out.serverclose = false;
        out.ok = true;
        out.data = std::string_view(p + 7, 6);
        begin_ = static_cast<size_t>(p + 14 - buffer_);
        return frame;
    }
    const std::string &error() const { return error_; }

    // Forgets everything (a new session).
    void reset() { begin_ = end_ = 0; }

  private:
    // Whether " rsp 6 200 OK\n" starts at p, compared as four words (loads
    // that may be unaligned: fine on ARMv6 and x86).
    static bool ok_at(const char *p) {
        constexpr const char *ok = " rsp 6 200 OK\n";
        return word_at(p) == word_at(ok) && word_at(p + 4) == word_at(ok + 4) &&
               word_at(p + 8) == word_at(ok + 8) && word_at(p + 10) == word_at(ok + 10);
    }
    static uint32_t word_at(const char *p) {
        uint32_t w;
        memcpy(&w, p, sizeof w);
        return w;
    }
    // Any frame, every field checked.
    result next_any(relp_answer &out);
    result fail(std::string why);
    result partial();

    // Room for the longest frame (10 digits, a 32-letter command, 9 digits,
    // the data) and several short ones.
    char buffer_[2 * max_data + 64];
    size_t begin_ = 0;   // where the first frame not yet returned starts
    size_t end_ = 0;     // bytes received up to here
    std::string error_;  // why next() said `bad`
};

}  // namespace trelvo_fwd

#endif
