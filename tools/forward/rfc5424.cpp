// SPDX-License-Identifier: MIT
// RFC 5424 messages from record lines.
#include "rfc5424.h"

#include <cstring>

#include "transport.h"

namespace trelvo_fwd {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool printable_ascii(unsigned char c) {
    return c >= 33 && c <= 126;
}

void append_decimal(std::string &out, uint64_t v, int width) {
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = put_decimal(end, v);
    while (end - p < width) *--p = '0';
    out.append(p, static_cast<size_t>(end - p));
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's method).
void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// "2026-12-23T09:11:07." appended to `out`; false for a year outside
// 0000..9999, which RFC 5424 cannot express.
bool append_stamp_to_second(std::string &out, uint64_t secs) {
    if (secs > 253402300799u) return false;  // after 9999-12-31T23:59:59
    auto seconds = static_cast<int64_t>(secs);
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return false;
    append_decimal(out, static_cast<uint64_t>(y), 4);
    out += '-';
    append_decimal(out, m, 2);
    out += '-';
    append_decimal(out, d, 2);
    out += 'T';
    append_decimal(out, static_cast<uint64_t>(rest / 3600), 2);
    out += ':';
    append_decimal(out, static_cast<uint64_t>(rest / 60 % 60), 2);
    out += ':';
    append_decimal(out, static_cast<uint64_t>(rest % 60), 2);
    out += '.';
    return true;
}

// APP-NAME: 1 to 48 printable US-ASCII characters; others become '_'.
void append_app_name(std::string &out, std::string_view tag) {
    if (tag.empty()) {
        out += '-';
        return;
    }
    size_t n = tag.size() < 48 ? tag.size() : 48;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(tag[i]);
        out += printable_ascii(c) ? static_cast<char>(c) : '_';
    }
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (cc & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// PARAM-VALUE: UTF-8 with '"', '\' and ']' escaped; a byte that is not
// UTF-8 becomes U+FFFD so the collector's parser accepts the message.
void append_param_value(std::string &out, std::string_view v) {
    for (size_t i = 0; i < v.size();) {
        // A run of ASCII that needs no escape goes in at once.
        size_t run = i;
        while (run < v.size()) {
            auto u = static_cast<unsigned char>(v[run]);
            if (u >= 0x80 || u == '"' || u == '\\' || u == ']') break;
            ++run;
        }
        out.append(v.data() + i, run - i);
        i = run;
        if (i == v.size()) break;
        char c = v[i];
        if (c == '"' || c == '\\' || c == ']') {
            out += '\\';
            out += c;
            ++i;
            continue;
        }
        size_t n = utf8_length(v, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(v.data() + i, n);
            i += n;
        }
    }
}

}  // namespace

std::string syslog_hostname(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (out.size() == 255) break;
        out += printable_ascii(static_cast<unsigned char>(c)) ? c : '_';
    }
    if (out.empty()) out.push_back('-');
    return out;
}

bool valid_device_name(std::string_view name) {
    if (name.empty() || name.size() > 250) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(name[0])) return false;
    for (char c : name)
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool valid_sd_id(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    size_t at = id.find('@');
    if (at == 0 || at == std::string_view::npos || id.find('@', at + 1) != std::string_view::npos)
        return false;
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        if (!printable_ascii(u) || c == '=' || c == ']' || c == '"') return false;
    }
    // The enterprise number may have sub-identifiers: "32473.1.2".
    std::string_view number = id.substr(at + 1);
    for (size_t start = 0;;) {
        size_t dot = number.find('.', start);
        if (!all_digits(number.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string syslog_file_params(std::string_view path, int64_t owner_uid, uint64_t device,
                               uint64_t inode) {
    std::string out = "file=\"";
    append_param_value(out, path);
    if (owner_uid >= 0) {
        out += "\" uid=\"";
        append_decimal(out, static_cast<uint64_t>(owner_uid), 1);
    }
    // The offset, the one part that changes per record, each message adds.
    out += "\" origin=\"";
    append_decimal(out, device, 1);
    out += ':';
    append_decimal(out, inode, 1);
    out += ':';
    return out;
}

void append_syslog_message(std::string &out, const message_context &ctx,
                           const trelvo_cat::record &r, std::string_view file_params,
                           message_cache &cache) {
    // "<13>1 STAMP HOST APP-NAME PID - [SD-ID tid="TID" tag="TAG" file="FILE"
    // origin="DEV:INODE:OFFSET"] MSG":
    // all but the microseconds and the message is made once per second,
    // thread, tag or file, and the message put together from a few pieces.
    if (r.seconds != cache.second || !cache.pieces_set) {
        cache.head = "<13>1 ";
        cache.stamp_ok = append_stamp_to_second(cache.head, r.seconds);
        cache.second = r.seconds;
        cache.pieces_set = false;  // after_stamp begins differently
    }
    if (!cache.pieces_set || cache.pid != r.pid || cache.tid != r.tid ||
        cache.file_serial != r.file_serial || r.file_serial == 0 ||
        cache.tag.size() != r.tag.size() ||
        !trelvo_cat::same_bytes(cache.tag.data(), r.tag.data(), r.tag.size())) {
        cache.tag = r.tag;
        cache.file_serial = r.file_serial;
        cache.pid = r.pid;
        cache.tid = r.tid;
        std::string &s = cache.after_stamp;
        s = cache.stamp_ok ? "Z " : " ";
        s += ctx.hostname;
        s += ' ';
        append_app_name(s, r.tag);
        s += ' ';
        append_decimal(s, r.pid, 1);
        s += " - [";
        s += ctx.sd_id;
        s += " tid=\"";
        append_decimal(s, r.tid, 1);
        s += "\" tag=\"";
        append_param_value(s, r.tag);
        s += "\" ";
        s += file_params;
        cache.pieces_set = true;
        // All of it but the microseconds, which each message writes over.
        cache.whole = cache.head;
        cache.whole.append(6, '0');
        cache.whole += cache.after_stamp;
    }
    if (cache.stamp_ok && r.micros <= 999999) {
        size_t at = out.size() + cache.head.size();
        out += cache.whole;
        char *digits = out.data() + at;
        uint32_t micros = r.micros;
        for (int i = 5; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
    } else {
        // A time RFC 5424 cannot express: no stamp at all.
        out += "<13>1 -";
        out.append(cache.after_stamp, cache.stamp_ok ? 1 : 0);
    }
    // The record's offset, the end of the structured data and the space
    // before the message in one piece.
    char tail[32];
    char *end = tail + sizeof tail;
    if (!r.message.empty()) *--end = ' ';
    *--end = ']';
    *--end = '"';
    char *from = put_decimal(end, r.begin);
    out.append(from, static_cast<size_t>(tail + sizeof tail - from));
    out += r.message;
}

void append_syslog_message(std::string &out, const message_context &ctx,
                           const trelvo_cat::record &r, int64_t owner_uid) {
    message_cache cache;
    append_syslog_message(
        out, ctx, r, syslog_file_params(r.file, owner_uid, r.file_id.dev, r.file_id.ino), cache);
}

}  // namespace trelvo_fwd
