// SPDX-License-Identifier: MIT
// Text from others (a planted file's records, a collector's answers) made
// safe for a terminal.
#ifndef TRELVO_CAT_VISIBLE_H
#define TRELVO_CAT_VISIBLE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace trelvo_cat {

// The length of the valid UTF-8 sequence at s[i], 0 when there is none.
// Bytes 0x80-0xBF continue a sequence; the lead byte says how many follow.
inline size_t utf8_sequence(std::string_view s, size_t i) {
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

// For a terminal: control characters other than tab and line feed (an
// escape sequence could drive the reader's terminal) as \xHH.  That
// includes the C1 controls U+0080 to U+009F, in UTF-8 (C2 80 to C2 9F) and
// as lone bytes 0x80 to 0x9F, which a terminal not in UTF-8 takes as
// controls (0x9B is CSI).  Other bytes, valid UTF-8 or not, stay as they
// are.  With an indent, each line feed is followed by that many spaces.
// Returns the columns of the last line (a character of UTF-8 taken as
// one).  Out is anything with put(std::string_view).
template <class Out>
size_t put_visible(Out &out, std::string_view s, size_t indent = 0) {
    static const char hex[] = "0123456789abcdef";
    static const char spaces[] = "                                                                ";
    size_t plain = 0;
    size_t columns = 0;
    auto escape = [&](size_t i, size_t n) {
        out.put(s.substr(plain, i - plain));
        for (size_t k = i; k < i + n; ++k) {
            auto c = static_cast<unsigned char>(s[k]);
            char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.put(std::string_view(esc, 4));
        }
        plain = i + n;
        columns += 4 * n;
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            ++i;
            columns = indent;
            if (indent == 0) continue;
            out.put(s.substr(plain, i - plain));
            for (size_t left = indent; left > 0;) {
                size_t n = left < sizeof spaces - 1 ? left : sizeof spaces - 1;
                out.put(std::string_view(spaces, n));
                left -= n;
            }
            plain = i;
            continue;
        }
        if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            ++i;
            ++columns;
            continue;
        }
        if (c < 0x80) {
            escape(i, 1);
            ++i;
            continue;
        }
        size_t n = utf8_sequence(s, i);
        if (n == 0) {
            if (c <= 0x9F)
                escape(i, 1);
            else
                ++columns;
            ++i;
        } else {
            if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F)
                escape(i, 2);
            else
                ++columns;
            i += n;
        }
    }
    out.put(s.substr(plain));
    return columns;
}

// put_visible() into a string.
inline std::string visible(std::string_view s) {
    struct into {
        std::string text;
        void put(std::string_view piece) { text.append(piece); }
    } out;
    put_visible(out, s);
    return std::move(out.text);
}

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_VISIBLE_H
