// SPDX-License-Identifier: MIT
// The layout of a record line and of a log file's name, as the library
// writes them.
#ifndef TRELVO_CAT_RECORD_H
#define TRELVO_CAT_RECORD_H

#include <cstdint>
#include <cstring>
#include <string_view>

namespace trelvo_cat {

// The fields of a record header.  The views point into the line.
struct header {
    uint64_t seconds = 0;
    uint32_t micros = 0;
    uint64_t pid = 0;
    uint64_t tid = 0;
    std::string_view stamp;  // "SECONDS.MICROS" as in the file
    std::string_view tag;
    size_t message_start = 0;  // offset of the message in the line
};

// True when line (without its line feed) begins with a record header:
// "<10+ digits>.<6 digits> pid:<digits> tid:<digits> " and a tag.  Fills *out.
bool parse_header(std::string_view line, header *out);

// The record header, the tag's colon and space included, is cut to this many
// characters by the library.
constexpr size_t header_limit = 127;

// The last header of one file, for reading the next one faster: the lines
// of one writer mostly differ from the one before only in the microseconds
// and the message.
struct header_memo {
    size_t length = 0;          // bytes kept, through the tag's ": "; 0: none
    size_t seconds_digits = 0;  // the digits before the '.'
    header fields;              // its fields; the views are not kept
    size_t tag_start = 0;       // where its tag began in its line
    char bytes[header_limit];   // its line's first `length` bytes
};

// Whether n bytes are alike, four at a time: for the few dozen bytes of a
// header or a tag, a call to memcmp costs more than the comparison.
inline bool same_bytes(const char *a, const char *b, size_t n) {
    for (; n >= 4; a += 4, b += 4, n -= 4) {
        uint32_t x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        if (x != y) return false;
    }
    for (; n > 0; --n)
        if (*a++ != *b++) return false;
    return true;
}

// parse_header(), the same result, and faster when the line begins like
// the header in *memo (which it then updates).
bool parse_header(std::string_view line, header *out, header_memo *memo);

// What a log file's name says about it: trelvo_pid<P>_tid<T>.<1|2>.txt.
struct file_name {
    uint64_t pid = 0;
    uint64_t tid = 0;
    int generation = 0;  // 1 (previous) or 2 (current)
};

// True when name (no directory part) is a log file's name.
bool parse_file_name(std::string_view name, file_name *out);

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_RECORD_H
