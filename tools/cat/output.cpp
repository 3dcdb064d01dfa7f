// SPDX-License-Identifier: MIT
#include "output.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace trelvo_cat {

void output::write_all(std::string_view s) {
    while (!s.empty() && error_ == 0) {
        ssize_t n = ::write(fd_, s.data(), s.size());
        if (n < 0) {
            if (errno != EINTR) error_ = errno;
            continue;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

void output::flush() {
    if (len_ == 0) return;
    if (error_ == 0) write_all(std::string_view(buf_, len_));
    len_ = 0;
}

namespace {

// Bytes 0x80-0xBF continue a sequence; the lead byte says how many follow.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // no overlong form
        if (c == 0xED) hi = 0x9F;  // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + need >= s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k <= need; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return need + 1;
}

// Colours for tags, picked by a hash so that a tag keeps its colour.
constexpr const char *tag_colors[] = {"\033[1;31m", "\033[1;32m", "\033[1;33m",
                                      "\033[1;34m", "\033[1;35m", "\033[1;36m"};

void put_decimal(output &out, uint64_t v) {
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
    out.put(std::string_view(digits, static_cast<size_t>(n)));
}

// For a terminal: control characters other than tab and line feed (an
// escape sequence in a message could drive the reader's terminal) as \xHH.
// That includes the C1 controls U+0080 to U+009F, in UTF-8 (C2 80 to C2 9F)
// and as lone bytes 0x80 to 0x9F, which a terminal not in UTF-8 takes as
// controls (0x9B is CSI).  Other bytes, valid UTF-8 or not, stay as they are.
void put_visible(output &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    size_t plain = 0;
    auto escape = [&](size_t i, size_t n) {
        out.put(s.substr(plain, i - plain));
        for (size_t k = i; k < i + n; ++k) {
            auto c = static_cast<unsigned char>(s[k]);
            char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.put(std::string_view(esc, 4));
        }
        plain = i + n;
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n') {
            ++i;
            continue;
        }
        if (c < 0x80) {
            escape(i, 1);
            ++i;
            continue;
        }
        size_t n = utf8_sequence(s, i);
        if (n == 0) {
            if (c <= 0x9F) escape(i, 1);
            ++i;
        } else {
            if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) escape(i, 2);
            i += n;
        }
    }
    out.put(s.substr(plain));
}

}  // namespace

void json_escape(output &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    size_t plain = 0;  // start of the run of bytes copied as they are
    auto flush_plain = [&](size_t i) { out.put(s.substr(plain, i - plain)); };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t n = utf8_sequence(s, i);
            if (n != 0) {
                i += n;
                continue;
            }
            flush_plain(i);
            out.put("\xEF\xBF\xBD");  // U+FFFD
            plain = ++i;
            continue;
        }
        flush_plain(i);
        switch (c) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\t':
                out.put("\\t");
                break;
            case '\r':
                out.put("\\r");
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.put(std::string_view(esc, 6));
            }
        }
        plain = ++i;
    }
    flush_plain(s.size());
}

void formatter::write(output &out, const record &r) {
    switch (format_) {
        case format::raw:
            if (visible_)
                put_visible(out, r.text);
            else
                out.put(r.text);
            break;
        case format::short_:
            write_short(out, r);
            break;
        case format::json:
            write_json(out, r);
            break;
    }
}

void formatter::write_short(output &out, const record &r) {
    if (cached_seconds_ != r.seconds || cached_utc_) {
        time_t t = static_cast<time_t>(r.seconds);
        struct tm tm;
        if (localtime_r(&t, &tm) == nullptr ||
            strftime(cached_text_, sizeof cached_text_, "%Y-%m-%d %H:%M:%S", &tm) == 0)
            snprintf(cached_text_, sizeof cached_text_, "%llu",
                     static_cast<unsigned long long>(r.seconds));
        cached_seconds_ = r.seconds;
        cached_utc_ = false;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "%s.%06u ", cached_text_, r.micros);
    out.put(std::string_view(line, static_cast<size_t>(n)));
    put_decimal(out, r.pid);
    out.put('/');
    put_decimal(out, r.tid);
    out.put(' ');
    if (color_) {
        uint32_t h = 2166136261u;
        for (char c : r.tag) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        out.put(tag_colors[h % (sizeof tag_colors / sizeof tag_colors[0])]);
        put_visible(out, r.tag);
        out.put("\033[0m");
    } else {
        put_visible(out, r.tag);
    }
    out.put(": ");
    put_visible(out, r.message);
    out.put('\n');
}

void formatter::write_json(output &out, const record &r) {
    out.put("{\"ts\":\"");
    out.put(r.stamp);
    out.put("\",\"time\":");
    if (cached_seconds_ != r.seconds || !cached_utc_) {
        time_t t = static_cast<time_t>(r.seconds);
        struct tm tm;
        if (gmtime_r(&t, &tm) == nullptr ||
            strftime(cached_text_, sizeof cached_text_, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
            cached_text_[0] = '\0';  // beyond what the calendar functions reach
        cached_seconds_ = r.seconds;
        cached_utc_ = true;
    }
    if (cached_text_[0] == '\0') {
        out.put("null");
    } else {
        char micros[16];
        int n = snprintf(micros, sizeof micros, ".%06uZ\"", r.micros);
        out.put('"');
        out.put(cached_text_);
        out.put(std::string_view(micros, static_cast<size_t>(n)));
    }
    out.put(",\"pid\":");
    put_decimal(out, r.pid);
    out.put(",\"tid\":");
    put_decimal(out, r.tid);
    out.put(",\"tag\":\"");
    json_escape(out, r.tag);
    out.put("\",\"msg\":\"");
    json_escape(out, r.message);
    out.put("\",\"file\":\"");
    json_escape(out, r.file);
    out.put("\"}\n");
}

}  // namespace trelvo_cat
