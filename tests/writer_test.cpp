// SPDX-License-Identifier: MIT
// The record: its layout, its bounds, and records from many threads at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>

#include "child.h"
#include "trelvo.h"

using namespace trelvo_test;

// The record is read back straight after the call, with no flush or close between, so a record
// held in a buffer would fail the line count. Two clock readings around the call bracket its time
// stamp.
TEST(Record, HasTheLayoutAndIsFlushedBeforeTheCallReturns) {
    run_in_child([] {
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        ASSERT_EQ(trelvo_call("net", "sent %d bytes to %s in %.1f ms", 512, "peer", 2.5), 0);
        gettimeofday(&after, nullptr);

        std::string text = read_file(current_file(gettid_now()));
        auto lines = lines_of(text);
        ASSERT_EQ(lines.size(), 1u) << text;
        record r;
        ASSERT_TRUE(parse_record(lines[0], &r)) << lines[0];
        EXPECT_EQ(r.pid, getpid());
        EXPECT_EQ(r.tid, gettid_now());
        EXPECT_EQ(r.tag, "net");
        EXPECT_EQ(r.message, "sent 512 bytes to peer in 2.5 ms");
        // Tuples compare the seconds first and the microseconds only when those are equal, so (5,
        // 999999) is below (6, 0). Both bounds allow equality, as the call may fall in the same
        // microsecond as a reading.
        auto stamp = std::make_tuple(std::stoll(r.seconds), std::stol(r.micros));
        EXPECT_LE(std::make_tuple(static_cast<long long>(before.tv_sec), before.tv_usec), stamp);
        EXPECT_LE(stamp, std::make_tuple(static_cast<long long>(after.tv_sec), after.tv_usec));
    });
}

// Edge cases of the two 127-character parts and of the end of the message.
struct format_case {
    const char *name;
    // No value means a null tag pointer is passed, which is a different case from an empty tag.
    std::optional<std::string> tag;
    std::string message;           // given through "%s"
    std::string expected_message;  // as it stands in the record
};

class Format : public testing::TestWithParam<format_case> {};

// The ids vary in width from run to run, so the expected text is built here and not in the table.
// The time stamp can't be predicted and is checked by its shape alone: ten digits, then a point.
TEST_P(Format, Record) {
    run_in_child([] {
        const format_case &c = GetParam();
        // 17 characters of time stamp, then the ids and the tag, all cut at 127.
        std::string header_tail = " pid:" + std::to_string(getpid()) +
                                  " tid:" + std::to_string(gettid_now()) + " " +
                                  c.tag.value_or("(null)") + ": ";
        // Of the header's 127 characters 17 are the stamp, which leaves 110 for this tail; substr
        // takes less when the tail is shorter. With the 200-character tag the cut falls inside the
        // tag, and the message follows with no ": " between.
        std::string expected = header_tail.substr(0, 127 - 17) + c.expected_message + "\n";

        // The message goes through "%s" so that its own characters are not read as a format. The
        // tag has no such cover: "50%d%s%n" must come out as it stands.
        ASSERT_EQ(trelvo_call(c.tag ? c.tag->c_str() : nullptr, "%s", c.message.c_str()), 0);
        std::string text = read_file(current_file(gettid_now()));
        // substr(17) throws when the text is shorter than that, so the test must end here if the
        // record is missing.
        ASSERT_GT(text.size(), 17u);
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(isdigit(text[i])) << text;
        EXPECT_EQ(text[10], '.');
        EXPECT_EQ(text.substr(17), expected);
        // The largest record is 127 characters of header, 127 of message and one line feed, 255 in
        // all.
        EXPECT_LE(text.size(), 255u);
    });
}

// The cases fix the order of two steps: the message is cut to 127 characters first, then stripped
// of trailing line feeds. With 126 letters, "\n" and "more", the cut makes the line feed the last
// character, and it goes as well. Stripping first would have left it in the record.
INSTANTIATE_TEST_SUITE_P(
    Record, Format,
    testing::Values(format_case{"plain", "app", "hello", "hello"},
                    format_case{"only_line_feeds", "app", "\n\n\n", ""},
                    format_case{"empty", "app", "", ""},
                    format_case{"crlf_keeps_cr", "app", "done\r\n", "done\r"},
                    format_case{"inner_line_feeds_stay", "app", "a\nb\n\n", "a\nb"},
                    format_case{"other_trailing_space_stays", "app", "x \t ", "x \t "},
                    format_case{"cut_to_127", "app", std::string(200, 'm'), std::string(127, 'm')},
                    format_case{"line_feed_beyond_cut_lost", "app", std::string(127, 'm') + "\n",
                                std::string(127, 'm')},
                    format_case{"line_feed_at_127_stripped", "app",
                                std::string(126, 'm') + "\nmore", std::string(126, 'm')},
                    format_case{"percent_in_tag", "50%d%s%n", "m", "m"},
                    format_case{"null_tag", std::nullopt, "m", "m"},
                    // The header is cut at 127 characters, losing the tag's end and ": ".
                    format_case{"long_tag", std::string(200, 't'), "m", "m"},
                    format_case{"long_tag_long_message", std::string(200, 't'),
                                std::string(200, 'm'), std::string(127, 'm')}),
    case_name{});

// The second call shows that the refused one left neither a partial line nor a state that stops
// later records.
TEST(Record, NullFormatWritesNothing) {
    run_in_child([] {
        // The volatile read hides the null from the compiler, which could otherwise diagnose a
        // null format.
        const char *volatile no_format = nullptr;
        EXPECT_EQ(trelvo_call("t", no_format), -1);
        EXPECT_EQ(trelvo_call("t", "after"), 0);
        EXPECT_EQ(lines_of(read_file(current_file(gettid_now()))).size(), 1u);
    });
}

// One lock around each whole call: records of different threads never
// interleave, and none is lost.
TEST(Threads, RecordsOfManyThreadsAreWholeAndNoneIsLost) {
    run_in_child([] {
        constexpr int threads = 8, records = 1000;
        // The largest limit keeps the file from rotating. Only the current file is read below, so
        // records moved to a previous file would count as lost.
        ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
        log_from_threads(threads, records, "worker");

        // next[t] is the number due from thread t. Lines of different threads may come in any
        // order, but within one thread a gap, a repeat or a swap shows as a mismatch.
        std::vector<int> next(threads, 0);
        std::set<long> tids;
        // The file is looked up with this thread's id, yet must hold the records of all the
        // workers.
        auto lines = lines_of(read_file(current_file(gettid_now())));
        ASSERT_EQ(lines.size(), size_t{threads * records});
        for (const std::string &line : lines) {
            record r;
            int t = -1, i = -1;
            ASSERT_TRUE(parse_record(line, &r)) << line;
            ASSERT_EQ(sscanf(r.message.c_str(), "thread %d record %d", &t, &i), 2) << line;
            // t comes from the file's text and indexes next below, so a value out of range must
            // end the test first.
            ASSERT_TRUE(t >= 0 && t < threads) << line;
            EXPECT_EQ(i, next[t]++) << line;
            tids.insert(r.tid);
        }
        // Eight distinct ids, none of them this thread's: a record carries the id of the thread
        // that wrote it, not one shared by the process.
        EXPECT_EQ(tids.size(), size_t{threads});
        EXPECT_EQ(tids.count(gettid_now()), 0u);
    });
}

// Messages come out exactly as snprintf makes them, whatever the conversions;
// at a format error, as the text before the failing conversion (what glibc's
// snprintf leaves; musl's leaves nothing).
struct conversion_case {
    const char *name;
    // A plain function pointer takes only a lambda without captures, so the arguments must be
    // constants or variables at namespace scope.
    int (*log)();                   // trelvo_call("fmt", FORMAT, ARGS...)
    int (*expect)(char *, size_t);  // snprintf(buffer, size, FORMAT, ARGS...)
    const char *error_text;         // the message at a format error, else nullptr
};

// The one argument list is expanded into both calls, so the logged and the expected text can't
// drift apart. The arguments are evaluated once in each call.
#define CONVERSION(name, ...)                                                                      \
    conversion_case {                                                                              \
        name, [] { return trelvo_call("fmt", __VA_ARGS__); },                                      \
            [](char *buffer, size_t size) { return snprintf(buffer, size, __VA_ARGS__); }, nullptr \
    }
// The text is given by hand because snprintf's result at an error depends on the C library. The
// expect function is only a filler: a non-null error_text keeps the test from calling it.
#define FORMAT_ERROR(name, text, ...)                                                           \
    conversion_case {                                                                           \
        name, [] { return trelvo_call("fmt", __VA_ARGS__); }, [](char *, size_t) { return 0; }, \
            text                                                                                \
    }

class Conversions : public testing::TestWithParam<conversion_case> {};

TEST_P(Conversions, MatchSnprintf) {
    run_in_child([] {
        const conversion_case &c = GetParam();
        // 128 bytes hold 127 characters and the NUL, so snprintf cuts where the record's message
        // is cut.
        char expected[128] = "";
        if (c.error_text != nullptr)
            snprintf(expected, sizeof expected, "%s", c.error_text);
        else
            ASSERT_GE(c.expect(expected, sizeof expected), 0);
        // strnlen stops at a NUL made by %c, so "before%cafter %d" is expected as "before" alone.
        // The line feeds are stripped after the cut, as in the record.
        std::string message(expected, strnlen(expected, 127));
        while (!message.empty() && message.back() == '\n') message.pop_back();

        // A format error is no failure of the call: it must still return 0 and write the text made
        // so far.
        ASSERT_EQ(c.log(), 0);
        std::string text = read_file(current_file(gettid_now()));
        std::string prefix =
            " pid:" + std::to_string(getpid()) + " tid:" + std::to_string(gettid_now()) + " fmt: ";
        ASSERT_GT(text.size(), 17 + prefix.size());
        EXPECT_EQ(text.substr(17), prefix + message + "\n");
    });
}

const char *volatile null_string = nullptr;          // volatile: printf's "(null)" is the point
const char *volatile lone_percent = "disk at 100%";  // volatile: the compiler would refuse it
const char *volatile percent_then_wide = "%d files, 100%% done: %ls, %d left";
// These 120 characters leave 7 before the cut at 127, so "%s%d" with 123456789 must end in
// "1234567", in the middle of the number.
const char *const long_text =
    "0123456789012345678901234567890123456789012345678901234567890123456789"
    "01234567890123456789012345678901234567890123456789";  // 120 characters

INSTANTIATE_TEST_SUITE_P(
    Record, Conversions,
    testing::Values(
        CONVERSION("plain_text", "no conversion at all"),
        CONVERSION("int_limits", "%d|%i|%d|%u|%u", INT_MIN, INT_MAX, 0, 0u, UINT_MAX),
        CONVERSION("long_limits", "%ld|%ld|%lu|%li", LONG_MIN, LONG_MAX, ULONG_MAX, -1L),
        CONVERSION("long_long_limits", "%lld|%lld|%llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX),
        CONVERSION("size_t", "%zu|%zd|%zx", SIZE_MAX, static_cast<ssize_t>(-5), size_t{255}),
        CONVERSION("hex", "%x|%X|%lx|%llX|%x", 0xdeadbeefu, 0xabcdefu, 0UL, ULLONG_MAX, 0u),
        CONVERSION("chars_and_percent", "%c%c%c 100%% done", 'a', '%', 'z'),
        CONVERSION("nul_char_ends_message", "before%cafter %d", '\0', 5),
        CONVERSION("strings", "[%s] [%s] [%s]", "peer", "", "a\nb"),
        CONVERSION("null_string", "[%s]", null_string),
        CONVERSION("cut_inside_number", "%s%d%u", long_text, 123456789, 987654321u),
        CONVERSION("cut_inside_string", "%s%s", long_text, long_text),
        CONVERSION("widths_flags_precision", "%5d|%-4s|%05x|%+d|%.3s|% d", 42, "ab", 255u, 7,
                   "abcdef", 3),
        CONVERSION("floating_point", "%f|%.2e|%g", 3.25, 12345.678, 0.0001),
        CONVERSION("pointer_and_short", "%p|%hd|%hhu|%o", static_cast<void *>(nullptr),
                   static_cast<short>(-3), static_cast<unsigned char>(250), 8u),
        CONVERSION("positional", "%2$s %1$d", 1, "two"),
        CONVERSION("wide", "%ls|%lc", L"wide", static_cast<wint_t>(L'x')),
        CONVERSION("trailing_line_feeds", "count %d\n\n", 3),
        // Format errors keep the text made before them.
        FORMAT_ERROR("lone_percent_at_end", "disk at 100", lone_percent),
        FORMAT_ERROR("wide_string_outside_the_locale", "name: ", "name: %ls", L"caf\u00e9"),
        FORMAT_ERROR("error_between_conversions", "7 files, 100% done: ", percent_then_wide, 7,
                     L"caf\u00e9", 3)),
    case_name{});

// The caller's errno is its own: %m shows the value it had at the call, even
// when the call itself fails a system call first (the unlink of a missing
// previous file in a rotation), and every call leaves it as it found it.
TEST(Errno, PercentMIsTheCallersErrorAndNoCallChangesIt) {
    run_in_child([] {
        // MS_REMOUNT works only on a mount point and needs the right to mount, so /tmp must be a
        // mount of its own here.
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        // The order matters: the limit of 0 is set before the first record is written, and the
        // rotation at the end depends on it.
        const std::vector<std::pair<const char *, int (*)()>> calls = {
            {"init", [] { return trelvo_init(); }},
            {"filesize", [] { return trelvo_filesize(0); }},
            {"enable", [] { return trelvo_enable(1); }},
            {"call", [] { return trelvo_call("t", "open failed: %m"); }},
        };
        for (int writable = 0; writable < 2; ++writable) {
            if (writable) {
                ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr), 0);
            }
            for (const auto &[name, call] : calls) {
                // errno is set afresh for each call, so that one call's change is not blamed on
                // the next. A write refused by a read-only file system gives EROFS, so a leaked
                // error differs from EACCES.
                errno = EACCES;
                EXPECT_EQ(call(), writable ? 0 : -1) << name;
                EXPECT_EQ(errno, EACCES) << name << (writable ? "" : " (/tmp read-only)");
            }
        }
        errno = EACCES;
        // The read-only round wrote nothing and the writable one wrote a single record. This call
        // moves that record to the previous file and writes its own, so each file below must hold
        // exactly one message.
        ASSERT_EQ(trelvo_call("t", "open failed: %m"), 0);  // rotates first: limit 0
        EXPECT_EQ(errno, EACCES);
        std::string expected = std::string("open failed: ") + strerror(EACCES);
        EXPECT_EQ(messages_in(current_file(gettid_now())), names{expected});
        EXPECT_EQ(messages_in(previous_file(gettid_now())), names{expected});
    });
}
