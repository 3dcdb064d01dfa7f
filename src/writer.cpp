// SPDX-License-Identifier: MIT
// The record writer: one line per call, formatted in one buffer and handed to
// the kernel in one write, so a record lands whole or is cut back off.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {
namespace {

// "00" to "99": two digits per division.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of v, at least `width` of them (zero-padded), written
// backwards so that they end at `end`; returns where they start.  Values
// above 32 bits are split into nine-digit groups, so the common case needs
// no 64-bit division on the 32-bit target.
char *decimal_before(char *end, uint64_t v, int width) {
    char *p = end;
    for (; v > UINT32_MAX; v /= 1000000000u) {
        auto group = static_cast<uint32_t>(v % 1000000000u);
        for (int i = 0; i < 9; ++i, group /= 10) *--p = static_cast<char>('0' + group % 10);
    }
    auto low = static_cast<uint32_t>(v);
    for (; low >= 100; low /= 100) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * (low % 100), 2);
    }
    if (low >= 10) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * low, 2);
    } else {
        *--p = static_cast<char>('0' + low);
    }
    while (end - p < width) *--p = '0';
    return p;
}

char *hex_before(char *end, uint64_t v, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char *p = end;
    do {
        *--p = digits[v & 15];
        v >>= 4;
    } while (v != 0);
    return p;
}

// Appends to a bounded buffer; what does not fit is dropped.
struct sink {
    char *p;
    char *end;

    void put(const char *s, size_t n) {
        if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
        memcpy(p, s, n);
        p += n;
    }
    void put(char c) {
        if (p < end) *p++ = c;
    }
    void put_number(const char *digits_end, const char *digits) {
        put(digits, static_cast<size_t>(digits_end - digits));
    }
};

// "%010lu.%06lu pid:%d tid:%ld %s: " cut to part_size - 1 characters; returns
// its length.  Written by hand: this runs for every record.  Everything
// before the tag fits in the bound, so only the tag and ": " can be cut.
size_t format_header_locked(char *out, const struct timeval &now, const char *tag) {
    char digits[24];
    char *digits_end = digits + sizeof digits;
    sink s{out, out + part_size - 1};
    s.put_number(digits_end, decimal_before(digits_end, static_cast<uint64_t>(now.tv_sec), 10));
    s.put('.');
    s.put_number(digits_end, decimal_before(digits_end, static_cast<uint64_t>(now.tv_usec), 6));
    size_t ids_len;
    const char *ids = current_ids_locked(&ids_len);
    s.put(ids, ids_len);
    if (tag == nullptr) tag = "(null)";  // what printf's %s makes of it
    s.put(tag, strnlen(tag, static_cast<size_t>(s.end - s.p)));
    s.put(": ", 2);
    return static_cast<size_t>(s.p - out);
}

// The conversions that log messages use most, done here because setting up
// vsnprintf costs more than all the rest of a record: %d %i %u %x %X %c %s %%,
// each with no flag, width or precision, the integers with an optional l, ll
// or z.  Gives the same text as vsnprintf would; returns false at anything
// else, and the caller then formats the whole message with vsnprintf.
bool format_common(sink &s, const char *format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    bool ok = true;
    char digits[24];
    char *digits_end = digits + sizeof digits;
    for (const char *f = format; ok;) {
        const char *percent = strchrnul(f, '%');
        s.put(f, static_cast<size_t>(percent - f));
        if (*percent == '\0') break;
        f = percent + 1;
        enum { plain, long_, long_long, size } length = plain;
        if (*f == 'l') {
            length = *++f == 'l' ? long_long : long_;
            if (length == long_long) ++f;
        } else if (*f == 'z') {
            length = size;
            ++f;
        }
        switch (*f++) {
            case 'd':
            case 'i': {
                long long v = length == plain       ? va_arg(ap, int)
                              : length == long_     ? va_arg(ap, long)
                              : length == long_long ? va_arg(ap, long long)
                                                    : va_arg(ap, ssize_t);
                auto magnitude = static_cast<unsigned long long>(v);
                if (v < 0) {
                    s.put('-');
                    magnitude = 0 - magnitude;
                }
                s.put_number(digits_end, decimal_before(digits_end, magnitude, 0));
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v = length == plain       ? va_arg(ap, unsigned)
                                       : length == long_     ? va_arg(ap, unsigned long)
                                       : length == long_long ? va_arg(ap, unsigned long long)
                                                             : va_arg(ap, size_t);
                char conversion = f[-1];
                s.put_number(digits_end, conversion == 'u'
                                             ? decimal_before(digits_end, v, 0)
                                             : hex_before(digits_end, v, conversion == 'X'));
                break;
            }
            case 'c':
                ok = length == plain;
                if (ok) {
                    auto c = static_cast<char>(va_arg(ap, int));
                    if (c != '\0')
                        s.put(c);
                    else
                        s.end = s.p;  // as with vsnprintf, the message ends at a NUL
                }
                break;
            case 's': {
                const char *str = length == plain ? va_arg(ap, const char *) : nullptr;
                ok = str != nullptr;
                if (ok) s.put(str, strnlen(str, static_cast<size_t>(s.end - s.p)));
                break;
            }
            case '%':
                ok = length == plain;
                s.put('%');
                break;
            default:
                ok = false;
                break;
        }
    }
    va_end(ap);
    return ok;
}

// The caller's message cut to part_size - 1 characters, without the line
// feeds at its end; returns its length.
size_t format_message(char *out, const char *format, va_list args) {
    sink s{out, out + part_size - 1};
    size_t len;
    if (format_common(s, format, args)) {
        len = static_cast<size_t>(s.p - out);
    } else {
        // On a format error (a lone '%' at the end, a wide string with no
        // encoding) vsnprintf still leaves the text it made before it.
        out[0] = '\0';
        int n = vsnprintf(out, part_size, format, args);
        size_t bound = n >= 0 && n < part_size - 1 ? static_cast<size_t>(n) : part_size - 1;
        len = strnlen(out, bound);
    }
    while (len > 0 && out[len - 1] == '\n') --len;
    return len;
}

// One write; a short one (a full /tmp) is cut back to where the record
// began, so the next record still starts on a line of its own.
int write_record_locked(const char *record, size_t len, off_t start) {
    if (!call_is_ours_locked()) return -1;  // begun in the parent; the file is the parent's
    ssize_t written = write(state.log_stream, record, len);
    if (written == static_cast<ssize_t>(len)) return 0;
    // (An if, not a cast to void: fortified headers warn on an unused result.)
    if (written > 0 && ftruncate(state.log_stream, start) != 0) {
        // Nothing more to try: the partial line stays.
    }
    return -1;
}

}  // namespace
}  // namespace trelvo

using namespace trelvo;

TRELVO_EXPORT int trelvo_call(const char *tag, const char *format, ...) {
    call_guard guard;
    if (!guard.entered()) return -1;
    int rc = init_locked();
    if (rc != 0) return rc;
    if (state.log_stream < 0) return -1;  // a rotation could not create the new file
    if (!state.log_enabled) return 0;
    if (format == nullptr) return -1;

    off_t start = prepare_current_file_locked();
    if (start < 0) return -1;

    char record[record_size];
    struct timeval now;
    gettimeofday(&now, nullptr);
    size_t len = format_header_locked(record, now, tag);
    errno = guard.caller_errno();  // %m is the caller's error, not the rotation's
    va_list args;
    va_start(args, format);
    len += format_message(record + len, format, args);
    va_end(args);
    record[len++] = '\n';
    return write_record_locked(record, len, start);
}
