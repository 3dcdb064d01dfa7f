// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary tags and messages through trelvo_call(tag, "%s",
// message).  After every call the bytes the call added to the current file
// must be exactly the record the documented format gives for that input.
//
// Input layout: byte 0 is the tag length (0xff passes a null tag), then the
// tag bytes, then the message bytes.  Either may hold NUL bytes; as C strings
// they end at the first one, which the expected record follows.
//
// An input whose byte 0 is 0xfe instead builds a format with one conversion
// for each of five argument types, and the arguments, from its bytes: the
// message must be exactly what snprintf makes of them.
//
// The library's state lives for the whole process, so the file keeps growing
// across inputs; a small size limit makes it rotate now and then, and the
// rotation is checked as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "trelvo.h"

namespace {

constexpr int size_limit = 65536;
constexpr size_t part_max = 127;  // header or message, after the cut
constexpr size_t record_max = 2 * part_max + 1;
constexpr size_t stamp_size = 17;  // "SSSSSSSSSS.UUUUUU" until the year 2286

std::string current_path;
std::string previous_path;
std::string ids;  // " pid:<pid> tid:<tid> "

// Bytes other than printable ASCII as \xNN, so a failure report shows where
// the line feeds are.
std::string visible(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        char buf[8];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Reports what went wrong, then stops the fuzzer; it saves the input.
[[noreturn]] void fail(const char *what, const std::string &expected, const std::string &got) {
    fprintf(stderr,
            "record check failed: %s\n  expected %zu bytes after the time stamp: %s\n  got %zu "
            "bytes: %s\n",
            what, expected.size(), visible(expected).c_str(), got.size(), visible(got).c_str());
    __builtin_trap();
}

off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string read_from(const std::string &path, off_t offset) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    close(fd);
    return out;
}

// What trelvo_call(tag, "%s", message) must append after the time stamp.
struct expected_record {
    std::string header;  // from the end of the time stamp on, cut
    std::string body;    // the message, cut, its trailing line feeds stripped
    std::string text() const { return header + body + '\n'; }
};

expected_record expect(const char *tag, const char *message) {
    expected_record r;
    r.header = ids + (tag != nullptr ? tag : "(null)") + ": ";
    if (r.header.size() > part_max - stamp_size) r.header.resize(part_max - stamp_size);
    r.body.assign(message, strnlen(message, part_max));
    while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r;
}

bool is_stamp(const std::string &record) {
    if (record.size() < stamp_size) return false;
    for (size_t i = 0; i < stamp_size; ++i) {
        bool digit = record[i] >= '0' && record[i] <= '9';
        if (i == 10 ? record[i] != '.' : !digit) return false;
    }
    return true;
}

// Takes bytes from the front of the input; zeros once it runs out.
struct byte_source {
    const uint8_t *p;
    const uint8_t *end;
    uint8_t next() { return p < end ? *p++ : 0; }
    template <class T>
    T value() {
        T v{};
        auto *out = reinterpret_cast<uint8_t *>(&v);
        for (size_t i = 0; i < sizeof v; ++i) out[i] = next();
        return v;
    }
};

// A literal piece of a format: up to 15 bytes, no NUL, percent signs doubled.
void add_literal(std::string &format, byte_source &in) {
    for (int n = in.next() % 16; n > 0; --n) {
        char c = static_cast<char>(in.next());
        if (c == '\0') c = 'N';
        format += c;
        if (c == '%') format += '%';
    }
}

template <size_t N>
const char *pick(const char *const (&conversions)[N], byte_source &in) {
    return conversions[in.next() % N];
}

// The same conversions, flags, widths and precisions as callers write them;
// the in-place ones and those left to vsnprintf, in any mix.
const char *const int_conversions[] = {"%d",   "%i",  "%u",  "%x",  "%X",   "%c", "%5d",  "%-3i",
                                       "%05x", "%+d", "% d", "%hd", "%hhu", "%o", "%.0d", "%#x"};
const char *const string_conversions[] = {"%s", "%.3s", "%10s", "%-4s", "%.0s"};
const char *const long_long_conversions[] = {"%lld", "%llu", "%llx", "%llX", "%20lld", "%lli"};
const char *const long_conversions[] = {"%ld", "%lu", "%lx", "%li", "%8lx"};
const char *const size_conversions[] = {"%zu", "%zx", "%zd", "%zX"};

void check_conversions(const uint8_t *data, size_t size) {
    byte_source in{data, data + size};
    std::string format;
    add_literal(format, in);
    format += pick(int_conversions, in);
    add_literal(format, in);
    format += pick(string_conversions, in);
    add_literal(format, in);
    format += pick(long_long_conversions, in);
    add_literal(format, in);
    format += pick(long_conversions, in);
    add_literal(format, in);
    format += pick(size_conversions, in);
    add_literal(format, in);
    auto i = in.value<int>();
    std::string str;
    for (int n = in.next() % 48; n > 0; --n) str += static_cast<char>(in.next() | 1);
    auto ll = in.value<long long>();
    auto l = in.value<long>();
    auto z = in.value<size_t>();

    // At a format error snprintf returns -1; the text it made before stays.
    char buffer[part_max + 1] = "";
    (void)snprintf(buffer, sizeof buffer, format.c_str(), i, str.c_str(), ll, l, z);
    std::string message(buffer, strnlen(buffer, part_max));
    while (!message.empty() && message.back() == '\n') message.pop_back();
    std::string expected = ids + "fmt: " + message + '\n';

    off_t before = file_size(current_path);
    bool rotates = before > size_limit;
    if (trelvo_call("fmt", format.c_str(), i, str.c_str(), ll, l, z) != 0)
        fail("trelvo_call did not return 0", format, "");
    std::string got = read_from(current_path, rotates ? 0 : before);
    if (!is_stamp(got) || got.compare(stamp_size, std::string::npos, expected) != 0)
        fail(("message differs from snprintf's for " + visible(format)).c_str(), expected,
             got.size() > stamp_size ? got.substr(stamp_size) : got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (trelvo_filesize(size_limit) != 0) {
        fprintf(stderr, "trelvo_filesize failed\n");
        __builtin_trap();
    }
    long pid = getpid();
    long tid = syscall(SYS_gettid);
    std::string base = "/tmp/trelvo_pid" + std::to_string(pid) + "_tid" + std::to_string(tid);
    current_path = base + ".2.txt";
    previous_path = base + ".1.txt";
    ids = " pid:" + std::to_string(pid) + " tid:" + std::to_string(tid) + " ";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0 && data[0] == 0xfe) {
        check_conversions(data + 1, size - 1);
        return 0;
    }
    bool null_tag = size > 0 && data[0] == 0xff;
    size_t rest = size > 0 ? size - 1 : 0;
    size_t tag_len = size > 0 && !null_tag ? data[0] : 0;
    if (tag_len > rest) tag_len = rest;
    const char *bytes = reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0);
    std::string tag_bytes(bytes, tag_len);
    std::string message(bytes + tag_len, rest - tag_len);
    const char *tag = null_tag ? nullptr : tag_bytes.c_str();

    off_t before = file_size(current_path);
    if (before < 0) fail("no current file before the call", current_path, "");
    bool rotates = before > size_limit;

    int rc = trelvo_call(tag, "%s", message.c_str());

    expected_record want = expect(tag, message.c_str());
    std::string expected = want.text();
    std::string got = read_from(current_path, rotates ? 0 : before);
    if (rc != 0) fail("trelvo_call did not return 0", "0", std::to_string(rc));
    if (rotates && file_size(previous_path) != before)
        fail("rotated file does not hold the old current file", std::to_string(before),
             std::to_string(file_size(previous_path)));

    // The generic properties first, so a failure names the one broken.
    if (got.size() > record_max) fail("record longer than 255 bytes", expected, got);
    if (got.empty() || got.back() != '\n')
        fail("record does not end in a line feed", expected, got);
    // The header is written as it is, so a tag holding a line feed may leave
    // one at the header's cut end; only the message's line feeds are stripped.
    bool lf_from_tag = want.body.empty() && !want.header.empty() && want.header.back() == '\n';
    if (got.size() >= 2 && got[got.size() - 2] == '\n' && !lf_from_tag)
        fail("record ends in more than one line feed", expected, got);
    if (!is_stamp(got)) fail("record does not start with a time stamp", expected, got);
    if (got.compare(stamp_size, std::string::npos, expected) != 0)
        fail("record differs after the time stamp", expected, got);
    return 0;
}
