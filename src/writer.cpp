// The record writer: one line per call, formatted in one buffer and handed to
// the kernel in one write, so a record lands whole or is cut back off.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {
namespace {

// Appends to a bounded buffer; what does not fit is dropped.
struct cursor {
    char *p;
    char *end;

    void put(char c) {
        if (p < end) *p++ = c;
    }
    void put(const char *s) {
        while (*s != '\0' && p < end) *p++ = *s++;
    }
    // Decimal digits, zero-padded to width.  Values above 32 bits are split
    // into nine-digit groups, so the common case needs 32-bit division only.
    void put(uint64_t v, int width) {
        char digits[20];
        int n = 0;
        for (; v > UINT32_MAX; v /= 1000000000u) {
            auto group = static_cast<uint32_t>(v % 1000000000u);
            for (int i = 0; i < 9; ++i, group /= 10)
                digits[n++] = static_cast<char>('0' + group % 10);
        }
        auto low = static_cast<uint32_t>(v);
        do {
            digits[n++] = static_cast<char>('0' + low % 10);
            low /= 10;
        } while (low != 0);
        while (width-- > n) put('0');
        while (n > 0) put(digits[--n]);
    }
    void put_signed(long v) {
        uint64_t magnitude = static_cast<uint64_t>(v);
        if (v < 0) {
            put('-');
            magnitude = 0 - magnitude;
        }
        put(magnitude, 0);
    }
};

// "%010lu.%06lu pid:%d tid:%ld %s: " cut to part_size - 1 characters; returns
// its length.  Written by hand: this runs for every record and the tag is
// copied as it is, so a percent sign in it is no conversion.
size_t format_header(char *out, const struct timeval &now, const char *tag) {
    cursor c{out, out + part_size - 1};
    c.put(static_cast<uint64_t>(now.tv_sec), 10);
    c.put('.');
    c.put(static_cast<uint64_t>(now.tv_usec), 6);
    c.put(" pid:");
    c.put_signed(current_pid_locked());
    c.put(" tid:");
    c.put_signed(current_tid());
    c.put(' ');
    c.put(tag != nullptr ? tag : "(null)");
    c.put(": ");
    return static_cast<size_t>(c.p - out);
}

// The caller's message cut to part_size - 1 characters, without the line
// feeds at its end; returns its length.
size_t format_message(char *out, const char *format, va_list args) {
    int n = vsnprintf(out, part_size, format, args);
    if (n < 0) return 0;  // an encoding error leaves nothing worth keeping
    size_t len = strnlen(out, n < part_size - 1 ? static_cast<size_t>(n) : part_size - 1);
    while (len > 0 && out[len - 1] == '\n') --len;
    return len;
}

// One write; a short one (a full /tmp) is cut back to where the record
// began, so the next record still starts on a line of its own.
int write_record_locked(const char *record, size_t len, off_t start) {
    ssize_t written = write(state.log_stream, record, len);
    if (written == static_cast<ssize_t>(len)) return 0;
    if (written > 0) (void)ftruncate(state.log_stream, start);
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
    if (!state.log_enabled) return 0;
    if (format == nullptr) return -1;

    off_t start = prepare_current_file_locked();
    if (start < 0) return -1;

    char record[record_size];
    struct timeval now;
    gettimeofday(&now, nullptr);
    size_t len = format_header(record, now, tag);
    va_list args;
    va_start(args, format);
    len += format_message(record + len, format, args);
    va_end(args);
    record[len++] = '\n';
    return write_record_locked(record, len, start);
}
