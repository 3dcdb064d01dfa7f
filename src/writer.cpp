// SPDX-License-Identifier: MIT
// The record writer: one line per call, formatted in one buffer and handed to
// the kernel in one write, so a record lands whole or is cut back off.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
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

// The decimal digits of v written backwards so that they end at `end`;
// returns where they start.  Two digits per division.
inline char *decimal32_before(char *end, uint32_t v) {
    char *p = end;
    for (; v >= 100; v /= 100) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * (v % 100), 2);
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

// The same for any value, at least `width` digits (zero-padded).  Values
// above 32 bits are split into nine-digit groups, so the common case needs
// no 64-bit division on the 32-bit target.
char *decimal_before(char *end, uint64_t v, int width) {
    char *p = end;
    for (; v > UINT32_MAX; v /= 1000000000u) {
        auto group = static_cast<uint32_t>(v % 1000000000u);
        for (int i = 0; i < 9; ++i, group /= 10) *--p = static_cast<char>('0' + group % 10);
    }
    p = decimal32_before(p, static_cast<uint32_t>(v));
    while (end - p < width) *--p = '0';
    return p;
}

// How many decimal digits v has.
inline int decimal_length(uint32_t v) {
    if (v < 100) return v < 10 ? 1 : 2;
    if (v < 10000) return v < 1000 ? 3 : 4;
    if (v < 1000000) return v < 100000 ? 5 : 6;
    if (v < 100000000) return v < 10000000 ? 7 : 8;
    return v < 1000000000 ? 9 : 10;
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

// Copies n bytes with a few word moves instead of a call into libc, which
// costs more than the copy for the strings of a record (a few bytes each):
// overlapping 16-, 8- or 4-byte moves cover any length.
inline void copy_short(char *dst, const char *src, size_t n) {
    if (n > 16) {
        for (; n > 16; n -= 16, dst += 16, src += 16) memcpy(dst, src, 16);
        memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        memcpy(dst, src, 8);
        memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        memcpy(dst, src, 4);
        memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

// Appends to a bounded buffer; what does not fit is dropped.
struct sink {
    char *p;
    char *end;

    void put(const char *s, size_t n) {
        if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
        copy_short(p, s, n);
        p += n;
    }
    void put(char c) {
        if (p < end) *p++ = c;
    }
    // s up to its NUL, as much of it as fits.
    void put_string(const char *s) { put(s, strnlen(s, static_cast<size_t>(end - p))); }
    void put_number(const char *digits_end, const char *digits) {
        put(digits, static_cast<size_t>(digits_end - digits));
    }
    // The decimal digits of v, written in place when they fit.
    void put_decimal(uint32_t v) {
        if (end - p < 10) {
            char digits[12];
            put_number(digits + sizeof digits, decimal32_before(digits + sizeof digits, v));
            return;
        }
        p += decimal_length(v);
        decimal32_before(p, v);
    }
};

// "%010lu." of the seconds, from the digits cached for the current second:
// they change once a second, and the conversion is a good part of a header.
// Out of line, as is the other rare path below: each inline copy costs code
// space on the device.
__attribute__((noinline)) void cache_seconds_locked(time_t seconds) {
    char *end = state.seconds_text + sizeof state.seconds_text - 1;
    char *digits = decimal_before(end, static_cast<uint64_t>(seconds), 10);
    auto n = static_cast<size_t>(end - digits);
    copy_short(state.seconds_text, digits, n);
    state.seconds_text[n] = '.';
    state.seconds = seconds;
    state.seconds_len = static_cast<uint8_t>(n + 1);
}

inline const char *seconds_text_locked(time_t seconds, size_t *len) {
    if (seconds != state.seconds || state.seconds_len == 0) cache_seconds_locked(seconds);
    *len = state.seconds_len;
    return state.seconds_text;
}

// "%06lu" of the microseconds into out (room for 20 digits); returns its
// length.  Three pairs of digits, no loop, for the values gettimeofday gives.
__attribute__((noinline)) size_t odd_micros_text(char *out, decltype(timeval::tv_usec) micros) {
    char digits[24];
    char *digits_end = digits + sizeof digits;
    char *p = decimal_before(digits_end, static_cast<uint64_t>(micros), 6);
    auto n = static_cast<size_t>(digits_end - p);
    copy_short(out, p, n);
    return n;
}

inline size_t micros_text(char *out, decltype(timeval::tv_usec) micros) {
    auto u = static_cast<uint32_t>(micros);
    if (micros < 0 || u >= 1000000) return odd_micros_text(out, micros);
    const char *high = digit_pairs + 2 * (u / 10000);
    const char *middle = digit_pairs + 2 * (u / 100 % 100);
    const char *low = digit_pairs + 2 * (u % 100);
    memcpy(out, high, 2);
    memcpy(out + 2, middle, 2);
    memcpy(out + 4, low, 2);
    return 6;
}

// "%010lu.%06lu pid:%d tid:%ld %s: " cut to part_size - 1 characters,
// written so that it ends at `end` (the message follows it there, with no
// copy); returns where it starts.  Written by hand: this runs for every
// record.  Everything before the tag fits in the bound, so only the tag and
// ": " can be cut.
char *header_before_locked(char *end, const struct timeval &now, const char *tag) {
    size_t seconds_len;
    const char *seconds = seconds_text_locked(now.tv_sec, &seconds_len);
    char micros[24];
    size_t micros_len = micros_text(micros, now.tv_usec);
    size_t ids_len;
    const char *ids = current_ids_locked(&ids_len);
    if (tag == nullptr) tag = "(null)";  // what printf's %s makes of NULL
    size_t room = part_size - 1 - seconds_len - micros_len - ids_len;
    // Tags are mostly a short word: a few bytes are looked at here before
    // the C library is called for the rest.
    size_t tag_len = 0;
    while (tag_len < 8 && tag_len < room && tag[tag_len] != '\0') ++tag_len;
    if (tag_len == 8) tag_len += strnlen(tag + 8, room - 8);
    size_t colon_len = room - tag_len < 2 ? room - tag_len : 2;
    char *p = end - (seconds_len + micros_len + ids_len + tag_len + colon_len);
    char *start = p;
    copy_short(p, seconds, seconds_len);
    p += seconds_len;
    copy_short(p, micros, micros_len);
    p += micros_len;
    copy_short(p, ids, ids_len);
    p += ids_len;
    copy_short(p, tag, tag_len);
    p += tag_len;
    copy_short(p, ": ", colon_len);
    return start;
}

// The conversions that log messages use most, done here because setting up
// vsnprintf costs more than all the rest of a record: %d %i %u %x %X %c %s %%,
// each with no flag, width or precision, the integers with an optional l, ll
// or z.  Gives the same text as vsnprintf would; returns false at anything
// else, and the caller then formats the whole message with vsnprintf (from
// the first argument again: this takes the arguments from ap).
bool format_common(sink &s, const char *format, va_list ap) {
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
                if (length == plain) {  // the common case, in 32 bits
                    int v = va_arg(ap, int);
                    auto magnitude = static_cast<uint32_t>(v);
                    if (v < 0) {
                        s.put('-');
                        magnitude = 0 - magnitude;
                    }
                    s.put_decimal(magnitude);
                    break;
                }
                long long v = length == long_       ? va_arg(ap, long)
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
                if (ok) s.put_string(str);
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
    return ok;
}

// The longest format prefix that the fallback below tries, NUL included.
constexpr size_t error_prefix_size = 512;

// At a format error (a lone '%' at the end, a wide string with no encoding)
// glibc's vsnprintf leaves the text it made before the error, musl's
// nothing.  The same text on both: the format is cut before its conversions,
// the last first, until a prefix formats.  Conversions past the first
// error_prefix_size - 1 characters of the format are not tried.  Returns
// the message's length.
__attribute__((noinline)) size_t format_before_error(char *out, const char *format, va_list args) {
    char prefix[error_prefix_size];
    size_t len = strnlen(format, sizeof prefix - 1);
    memcpy(prefix, format, len);
    prefix[len] = '\0';
    for (size_t cut = len; cut > 0;) {
        --cut;
        // A conversion starts at cut: a '%' after an even run of them.
        if (prefix[cut] != '%') continue;
        size_t run = 0;
        while (run < cut && prefix[cut - 1 - run] == '%') ++run;
        if (run % 2 != 0) continue;
        prefix[cut] = '\0';
        va_list ap;
        va_copy(ap, args);
        int n = vsnprintf(out, part_size, prefix, ap);
        va_end(ap);
        if (n >= 0) return strnlen(out, part_size - 1);
    }
    out[0] = '\0';
    return 0;
}

// The caller's message with vsnprintf, cut to part_size - 1 characters;
// returns its length.
size_t format_with_printf(char *out, const char *format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    int n = vsnprintf(out, part_size, format, ap);
    va_end(ap);
    if (n < 0) return format_before_error(out, format, args);
    return strnlen(out, n < part_size - 1 ? static_cast<size_t>(n) : part_size - 1);
}

// The size query failed.  A current file deleted behind our back (rm, a
// /tmp cleaner) is replaced by a new one of the same name, so the records
// that follow can be read; returns its size (0).  Anything else is
// reported, and the record dropped: -1.
__attribute__((noinline)) off_t replace_lost_file_locked() {
    if (errno != ENOENT) {
        note_locked(note_kind::cannot_fstat, errno);
        return -1;
    }
    if (!call_is_ours()) return -1;  // a child's inherited name is its parent's
    {
        no_cancel hold;  // close is a cancellation point
        close(state.log_stream);
    }
    state.log_stream = -1;
    return reopen_current_file_locked() == 0 ? 0 : -1;
}

}  // namespace
// One size query and one write, with the lock held from the time stamp on,
// so records land in time-stamp order, whole.  Measured on a many-CPU VM,
// this beat a group commit (records queued behind the writing thread and
// written with its batch in one writev): waking a sleeping thread costs
// there a few microseconds of the waker's time and tens of the sleeper's,
// more than a record, and a thread that finds the lock free after its write
// simply goes on, while the batches' waiters had to be woken or to spin for
// each batch.  See docs/performance.md.
int write_record_locked(const char *text, size_t len, long tid) {
    int fd = state.log_stream.load(memory_order_relaxed);
    // The kernel's size, after checking that the descriptor still names our
    // file (closed behind our back and reused, it names someone else's).
    off_t size = size_if_same_file(fd, state.log_dev, state.log_ino);
    if (size < 0) {
        size = replace_lost_file_locked();
        if (size < 0) return -1;
        fd = state.log_stream.load(memory_order_relaxed);
    }
    // Only the newest generation counts (see rotate_locked); a record that
    // would take the file past its bound rotates it first, whatever the limit.
    auto end = size + static_cast<off_t>(len);
    if (size - state.log_generation_start > static_cast<off_t>(state.log_size_limit) ||
        end > state.log_size_bound) {
        size = rotate_locked(tid, size);
        if (size < 0) return -1;
        fd = state.log_stream.load(memory_order_relaxed);
        end = size + static_cast<off_t>(len);
        if (end > state.log_size_bound) return -1;  // a bound below one record
    }
    // Checked again here: a signal handler may fork on this thread at any
    // point of the call, and the child must not write the parent's record.
    if (!call_is_ours()) return -1;
    long written = sys_call(SYS_write, fd, reinterpret_cast<long>(text), static_cast<long>(len));
    if (written == static_cast<long>(len)) return 0;
    // A short write (a full /tmp, a file-size limit lowered since it was
    // read) is cut back to where the record began, so the next record still
    // starts on a line of its own.  (An if, not a cast to void: fortified
    // headers warn on an unused result.)
    if (written > 0 && call_is_ours() && ftruncate(fd, size) != 0) {
        // Nothing more to try: the partial line stays.
    }
    state.log_size_bound = file_size_bound();
    return -1;
}

}  // namespace trelvo

using namespace trelvo;

TRELVO_EXPORT int trelvo_call(const char *tag, const char *format, ...) {
    call_guard guard;
    if (!guard.entered()) return -1;
    // Writing off: no lock, no formatting (a forked child still opens its
    // file at its first call, as with writing on).
    if (state.log_enabled.load(memory_order_relaxed) == 0 &&
        state.log_initialized.load(memory_order_acquire) != 0 &&
        state.child_needs_file.load(memory_order_relaxed) == 0 &&
        state.log_stream.load(memory_order_relaxed) >= 0)
        return 0;

    // The message goes after room for the longest header, and is formatted
    // before the lock is taken: only the time stamp, the header and the
    // write need it.
    char buffer[part_size + part_size];
    char *message = buffer + part_size - 1;
    size_t message_len = 0;
    if (format != nullptr) {
        guard.restore_errno();  // %m is the caller's error
        // The message cut to part_size - 1 characters, without the line
        // feeds at its end.
        sink s{message, message + part_size - 1};
        va_list args;
        va_start(args, format);
        bool done = format_common(s, format, args);
        va_end(args);
        if (done) {
            message_len = static_cast<size_t>(s.p - message);
        } else {
            va_start(args, format);  // from the first argument again
            message_len = format_with_printf(message, format, args);
            va_end(args);
        }
        while (message_len > 0 && message[message_len - 1] == '\n') --message_len;
    }
    message[message_len++] = '\n';

    lock_state();
    int rc = init_locked();
    if (rc == 0 && state.log_stream < 0) rc = -1;  // a rotation could not create the new file
    if (rc == 0 && state.log_enabled.load(memory_order_relaxed) == 0) {
        unlock_state();
        return 0;
    }
    if (rc == 0 && format == nullptr) rc = -1;
    if (rc != 0) {
        unlock_state();
        return rc;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    const char *text = header_before_locked(message, now, tag);
    rc =
        write_record_locked(text, static_cast<size_t>(message + message_len - text), current_tid());
    unlock_state();
    return rc;
}
