// SPDX-License-Identifier: MIT
#include "record.h"

namespace trelvo_cat {
namespace {

// Reads at least min and at most max digits at line[*pos]; false otherwise.
bool digits(std::string_view line, size_t *pos, size_t min, size_t max, uint64_t *value) {
    size_t start = *pos;
    uint64_t v = 0;
    while (*pos < line.size() && *pos - start < max) {
        char c = line[*pos];
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        ++*pos;
    }
    if (*pos - start < min) return false;
    if (*pos < line.size() && line[*pos] >= '0' && line[*pos] <= '9') return false;  // too long
    *value = v;
    return true;
}

bool literal(std::string_view line, size_t *pos, std::string_view text) {
    if (line.substr(*pos, text.size()) != text) return false;
    *pos += text.size();
    return true;
}

// The value of the n (1 to 19) digits at q.  Nine digits fit 32 bits: on
// a 32-bit CPU a 64-bit step per digit costs twice as much.
uint64_t value_of(const char *q, size_t n) {
    auto run = [](const char *d, size_t k) {
        uint32_t v = 0;
        for (size_t i = 0; i < k; ++i) v = v * 10 + static_cast<uint32_t>(d[i] - '0');
        return v;
    };
    if (n <= 9) return run(q, n);
    if (n <= 18) return uint64_t{run(q, n - 9)} * 1000000000 + run(q + n - 9, 9);
    return (uint64_t{run(q, 1)} * 1000000000 + run(q + 1, 9)) * 1000000000 + run(q + 10, 9);
}

}  // namespace

bool parse_header(std::string_view line, header *out) {
    // By hand: this runs for every line read.
    const char *p = line.data();
    const char *e = p + line.size();
    auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    // 1 to 19 digits (at least `min`), and no more.
    auto number = [&](const char *&q, size_t min, uint64_t *value) {
        const char *start = q;
        const char *limit = e - q > 20 ? q + 20 : e;  // a 20th digit is one too many
        while (q < limit && digit(*q)) ++q;
        size_t n = static_cast<size_t>(q - start);
        if (n < min || n > 19) return false;
        *value = value_of(start, n);
        return true;
    };
    // The five bytes of text at q.
    auto is = [&](const char *q, const char(&text)[6]) {
        return e - q >= 5 && q[0] == text[0] && q[1] == text[1] && q[2] == text[2] &&
               q[3] == text[3] && q[4] == text[4];
    };
    const char *q = p;
    if (!number(q, 10, &out->seconds) || e - q < 7 || *q++ != '.') return false;
    uint32_t micros = 0;
    for (int i = 0; i < 6; ++i, ++q) {
        if (!digit(*q)) return false;
        micros = micros * 10 + static_cast<uint32_t>(*q - '0');
    }
    out->micros = micros;
    out->stamp = std::string_view(p, static_cast<size_t>(q - p));
    if (!is(q, " pid:")) return false;
    q += 5;
    if (!number(q, 1, &out->pid) || !is(q, " tid:")) return false;
    q += 5;
    if (!number(q, 1, &out->tid) || q == e || *q != ' ') return false;
    ++q;
    // The tag ends at the first ": ".  A header that reached the limit lost
    // the end of its tag and with it the separator: the message then starts
    // right after the limit.
    const char *tag = q;
    const char *limit = p + header_limit < e ? p + header_limit : e;
    for (const char *c = tag; c + 1 < limit; ++c) {
        if (c[0] == ':' && c[1] == ' ') {
            out->tag = std::string_view(tag, static_cast<size_t>(c - tag));
            out->message_start = static_cast<size_t>(c + 2 - p);
            return true;
        }
    }
    const char *end = limit < tag ? tag : limit;
    out->tag = std::string_view(tag, static_cast<size_t>(end - tag));
    // Cut between the colon and the space.
    if (end == p + header_limit && !out->tag.empty() && out->tag.back() == ':')
        out->tag.remove_suffix(1);
    out->message_start = static_cast<size_t>(end - p);
    return true;
}

bool parse_header(std::string_view line, header *out, header_memo *memo) {
    // Alike but for the microseconds through the tag's ": ", the line has
    // the same seconds, pid, tid and tag: parse_header() would find them
    // in the same bytes.
    const size_t sd = memo->seconds_digits;
    const char *p = line.data();
    if (memo->length != 0 && line.size() >= memo->length && same_bytes(p, memo->bytes, sd) &&
        p[sd] == '.' && same_bytes(p + sd + 7, memo->bytes + sd + 7, memo->length - sd - 7)) {
        uint32_t micros = 0;
        bool digits = true;
        for (size_t i = sd + 1; i < sd + 7; ++i) {
            auto d = static_cast<unsigned char>(p[i] - '0');
            digits = digits && d < 10;
            micros = micros * 10 + d;
        }
        if (digits) {
            *out = memo->fields;
            out->micros = micros;
            out->stamp = std::string_view(p, sd + 7);
            out->tag = std::string_view(p + memo->tag_start, memo->fields.tag.size());
            return true;
        }
    }
    if (!parse_header(line, out)) return false;
    // Kept only when the tag ended at its ": " (not cut at the limit).
    size_t n = out->message_start;
    memo->length = 0;
    if (n >= 2 && p[n - 2] == ':' && p[n - 1] == ' ') {
        memo->seconds_digits = out->stamp.size() - 7;
        memo->fields = *out;
        memo->tag_start = static_cast<size_t>(out->tag.data() - p);
        memcpy(memo->bytes, p, n);
        memo->length = n;
    }
    return true;
}

bool parse_file_name(std::string_view name, file_name *out) {
    size_t pos = 0;
    if (!literal(name, &pos, "trelvo_pid") || !digits(name, &pos, 1, 19, &out->pid) ||
        !literal(name, &pos, "_tid") || !digits(name, &pos, 1, 19, &out->tid))
        return false;
    std::string_view rest = name.substr(pos);
    if (rest == ".1.txt")
        out->generation = 1;
    else if (rest == ".2.txt")
        out->generation = 2;
    else
        return false;
    return true;
}

}  // namespace trelvo_cat
