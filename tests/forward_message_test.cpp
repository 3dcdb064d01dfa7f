// SPDX-License-Identifier: MIT
// The forwarder's messages: record lines taken apart, and RFC 5424 put together.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "record.h"
#include "rfc5424.h"
#include "tls.h"
#include "transport.h"

namespace {

// A record as the reader hands it over, from one line.
// Its file's identity is device 2049, inode 131074.
trelvo_cat::record record_of(const std::string &line, const std::string &file, uint64_t begin) {
    trelvo_cat::header h;
    EXPECT_TRUE(trelvo_cat::parse_header(line, &h)) << line;
    trelvo_cat::record r;
    r.file_id = {2049, 131074};
    r.file = file;
    r.begin = begin;
    r.end = begin + line.size() + 1;
    r.text = line;
    trelvo_cat::take_header(r, h);
    r.message = std::string_view(line).substr(h.message_start);
    return r;
}

struct message_case {
    std::string name;
    std::string line;
    std::string file;
    std::string expected;
    uint64_t begin = 0;  // the record's offset in its file
};

class SyslogMessage : public testing::TestWithParam<message_case> {};

TEST_P(SyslogMessage, IsRfc5424) {
    const message_case &c = GetParam();
    trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
    std::string out = "kept ";
    trelvo_fwd::append_syslog_message(out, ctx, record_of(c.line, c.file, c.begin));
    EXPECT_EQ(out, "kept " + c.expected);
}

const std::vector<message_case> &message_cases() {
    static const std::vector<message_case> cases{
        message_case{
            "plain", "1797959629.208483 pid:2801 tid:2803 worker: record 1", "/tmp/f.2.txt",
            "<13>1 2026-12-22T17:13:49.208483Z dev1 worker 2801 - [trelvo@32473 "
            "tid=\"2803\" tag=\"worker\" file=\"/tmp/f.2.txt\" origin=\"2049:131074:0\"] record 1"},
        message_case{"epoch", "0000000000.000001 pid:1 tid:1 t: m", "f",
                     "<13>1 1970-01-01T00:00:00.000001Z dev1 t 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"t\" file=\"f\" origin=\"2049:131074:0\"] m"},
        message_case{"leap_day", "0951782400.500000 pid:1 tid:1 t: m", "f",
                     "<13>1 2000-02-29T00:00:00.500000Z dev1 t 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"t\" file=\"f\" origin=\"2049:131074:0\"] m"},
        message_case{"after_2038", "4102444800.000000 pid:1 tid:1 t: m", "f",
                     "<13>1 2100-01-01T00:00:00.000000Z dev1 t 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"t\" file=\"f\" origin=\"2049:131074:0\"] m"},
        message_case{"beyond_year_9999", "253402300800.000000 pid:1 tid:1 t: m", "f",
                     "<13>1 - dev1 t 1 - [trelvo@32473 tid=\"1\" tag=\"t\" file=\"f\" "
                     "origin=\"2049:131074:0\"] m"},
        // APP-NAME is printable ASCII, at most 48; the whole tag goes in the data.
        message_case{
            "tag_reduced", "0000000000.000000 pid:1 tid:1 my tag\xc3\xa9]\"\\x: m", "f",
            "<13>1 1970-01-01T00:00:00.000000Z dev1 my_tag__]\"\\x 1 - [trelvo@32473 "
            "tid=\"1\" tag=\"my tag\xc3\xa9\\]\\\"\\\\x\" file=\"f\" origin=\"2049:131074:0\"] m"},
        message_case{"long_tag", "0000000000.000000 pid:1 tid:1 " + std::string(60, 'a') + ": m",
                     "f",
                     "<13>1 1970-01-01T00:00:00.000000Z dev1 " + std::string(48, 'a') +
                         " 1 - [trelvo@32473 tid=\"1\" tag=\"" + std::string(60, 'a') +
                         "\" file=\"f\" origin=\"2049:131074:0\"] m"},
        message_case{"empty_tag", "0000000000.000000 pid:1 tid:1 : m", "f",
                     "<13>1 1970-01-01T00:00:00.000000Z dev1 - 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"\" file=\"f\" origin=\"2049:131074:0\"] m"},
        message_case{"not_utf8_in_tag", "0000000000.000000 pid:1 tid:1 a\xff: m", "f",
                     "<13>1 1970-01-01T00:00:00.000000Z dev1 a_ 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"a\xef\xbf\xbd\" file=\"f\" origin=\"2049:131074:0\"] m"},
        message_case{"message_with_line_feeds", "0000000000.000000 pid:1 tid:1 t: a\nb", "f",
                     "<13>1 1970-01-01T00:00:00.000000Z dev1 t 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"t\" file=\"f\" origin=\"2049:131074:0\"] a\nb"},
        message_case{"cut_header", "0000000000.000000 pid:1 tid:1 " + std::string(120, 'c') + ": m",
                     "f",
                     "<13>1 1970-01-01T00:00:00.000000Z dev1 " + std::string(48, 'c') +
                         " 1 - [trelvo@32473 tid=\"1\" tag=\"" + std::string(97, 'c') +
                         "\" file=\"f\" origin=\"2049:131074:0\"] " + std::string(23, 'c') + ": m"},
        // The origin: the file's identity and the record's offset, any offset.
        message_case{"origin_past_4_GiB", "0000000000.000000 pid:1 tid:1 t: m", "f",
                     "<13>1 1970-01-01T00:00:00.000000Z dev1 t 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"t\" file=\"f\" origin=\"2049:131074:4294967337\"] m",
                     4294967337},
        message_case{"origin_without_stamp", "253402300800.000000 pid:1 tid:1 t: m", "f",
                     "<13>1 - dev1 t 1 - [trelvo@32473 tid=\"1\" tag=\"t\" file=\"f\" "
                     "origin=\"2049:131074:71\"] m",
                     71},
        message_case{"empty_message", "0000000000.000000 pid:1 tid:1 t: ", "f",
                     "<13>1 1970-01-01T00:00:00.000000Z dev1 t 1 - [trelvo@32473 tid=\"1\" "
                     "tag=\"t\" file=\"f\" origin=\"2049:131074:0\"]"}};
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Records, SyslogMessage, testing::ValuesIn(message_cases()),
                         trelvo_test::case_name{});

// The forwarder keeps one cache for all its messages: whatever came before
// (the same second, tag and file, or others), each message is the same as
// made afresh.
TEST(SyslogMessageCache, SameAsAfreshInAnyOrder) {
    const auto &cases = message_cases();
    std::vector<size_t> order;
    for (size_t i = 0; i < cases.size(); ++i) order.insert(order.end(), {i, i});
    for (size_t i = cases.size(); i-- > 0;) order.push_back(i);
    trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
    trelvo_fwd::message_cache cache;
    std::map<std::string, uint64_t> serials;  // one per file name, as the reader gives them
    for (size_t i : order) {
        std::string out = "kept ";
        trelvo_cat::record r = record_of(cases[i].line, cases[i].file, cases[i].begin);
        r.file_serial = serials.emplace(cases[i].file, serials.size() + 1).first->second;
        trelvo_fwd::append_syslog_message(
            out, ctx, r, trelvo_fwd::syslog_file_params(r.file, -1, r.file_id.dev, r.file_id.ino),
            cache);
        EXPECT_EQ(out, "kept " + cases[i].expected) << cases[i].name;
    }
}

// Reading a file's headers with the memo of the one before gives what a
// parse afresh gives, whatever the line before was: lines that differ from
// it anywhere in the header (by a byte, a digit more, a cut tag) included.
TEST(HeaderMemo, SameFieldsAsAParseAfreshAfterAnyLine) {
    // 36 bytes come before the tag, so with 100 more the line is 136 long and runs past the 127
    // bytes at which the table's cut_header row ends. The lines made from it differ only beyond
    // that point.
    const std::string cut_tag = "1797959629.208483 pid:2801 tid:2803 " + std::string(100, 't');
    const std::vector<std::string> lines{
        "1797959629.208483 pid:2801 tid:2803 load: p0 t1 n1",
        "1797959629.208484 pid:2801 tid:2803 load: p0 t1 n2",
        "1797959630.000001 pid:2801 tid:2803 load: p0 t1 n3",
        "17979596300.000001 pid:2801 tid:2803 load: x",
        "1797959629.208483 pid:28011 tid:2803 load: x",
        "1797959629.208483 pid:2801 tid:28031 load: x",
        "1797959629.208483 pid:2801 tid:2803 loader: x",
        "1797959629.208483 pid:2801 tid:2803 load: ",
        "1797959629.208483 pid:2801 tid:2803 load:",
        "1797959629.208483 pid:2801 tid:2803 lo: ad: x",
        "1797959629.20848x pid:2801 tid:2803 load: x",
        "1797959629.208483 pid:2801 tid:2803 : x",
        cut_tag + ": x",
        cut_tag + "u: x",
        cut_tag,
        "1797959629.208483 pid:2801 tid:2803",
        "continued line",
    };
    // Puts a parse result into one string, so that a mismatch prints every field. The offsets of
    // stamp and tag matter as much as their text: a tag still pointing into the line before could
    // read "load" correctly and yet dangle later. After a failed parse the header is not looked
    // at.
    auto fields = [](const std::string &line, bool ok, const trelvo_cat::header &h) {
        if (!ok) return std::string("no header");
        return std::to_string(h.seconds) + "." + std::to_string(h.micros) + " " +
               std::to_string(h.pid) + " " + std::to_string(h.tid) + " [" + std::string(h.stamp) +
               "] @" + std::to_string(h.stamp.data() - line.data()) + " [" + std::string(h.tag) +
               "] @" + std::to_string(h.tag.data() - line.data()) + " " +
               std::to_string(h.message_start);
    };
    // Every ordered pair is tried, a line after itself included: 17 lines give 289 pairs.
    for (const std::string &before : lines) {
        for (const std::string &line : lines) {
            // A new memo for each pair holds only what `before` left in it. Some of these lines
            // have no header, so the result of that first parse is ignored: what a failed parse
            // leaves behind must do no harm either.
            trelvo_cat::header_memo memo;
            trelvo_cat::header h;
            (void)trelvo_cat::parse_header(before, &h, &memo);
            trelvo_cat::header fresh, memoed;
            bool fresh_ok = trelvo_cat::parse_header(line, &fresh);
            bool memo_ok = trelvo_cat::parse_header(line, &memoed, &memo);
            // Both results go through the same function, so a parse that succeeds with the memo
            // and fails without it, or the reverse, is a mismatch too.
            EXPECT_EQ(fields(line, memo_ok, memoed), fields(line, fresh_ok, fresh))
                << "after \"" << before << "\": \"" << line << "\"";
        }
    }
}

// An empty name becomes "-", the nil value of RFC 5424, since an empty field would shift the ones
// after it. 255 is the longest HOSTNAME the RFC allows, so 300 characters are cut.
TEST(SyslogHostname, ReducedToPrintableAscii) {
    EXPECT_EQ(trelvo_fwd::syslog_hostname("dev-1.example"), "dev-1.example");
    EXPECT_EQ(trelvo_fwd::syslog_hostname("a b"), "a_b");
    EXPECT_EQ(trelvo_fwd::syslog_hostname(""), "-");
    EXPECT_EQ(trelvo_fwd::syslog_hostname(std::string(300, 'h')).size(), 255u);
}

TEST(DeviceName, OnlyPlainFileNames) {
    for (const std::string &ok : {std::string("dev1"), std::string("dev-2.devices.example"),
                                  std::string("A9_x."), std::string("0"), std::string(250, 'h')})
        EXPECT_TRUE(trelvo_fwd::valid_device_name(ok)) << ok;
    for (const std::string &bad :
         {std::string(""), std::string("."), std::string(".."), std::string("-rf"),
          std::string(".hidden"), std::string("_invalid"), std::string("a/b"),
          std::string("../../etc/x"), std::string("a b"), std::string("a\x01b"),
          std::string("gr\xc3\xbc\xc3\x9f"), std::string("x%2f"), std::string(251, 'h')})
        EXPECT_FALSE(trelvo_fwd::valid_device_name(bad)) << bad;
}

TEST(SdId, OnlyPrivateIdsWithAnEnterpriseNumber) {
    for (const char *ok : {"trelvo@32473", "x@1", "dev_log@32473.1.2", "a@0"})
        EXPECT_TRUE(trelvo_fwd::valid_sd_id(ok)) << ok;
    // A space, "=", "]" or a quote would break the structured data the id opens. The last id has
    // only allowed characters but is 26 + 1 + 7 = 34 long, and RFC 5424 stops at 32.
    for (const char *bad : {"", "trelvo", "@32473", "trelvo@", "tr elvo@1", "a=b@1", "a]@1",
                            "a\"@1", "a@1@2", "a@1.", "a@x", "abcdefghijklmnopqrstuvwxyz@1234567"})
        EXPECT_FALSE(trelvo_fwd::valid_sd_id(bad)) << bad;
}

TEST(Collector, Addresses) {
    // An address must have a scheme, a host and a port from 1 to 65535. IPv6 hosts need brackets,
    // which are not part of the parsed host; without them the colon before the port could not be
    // told from the others. Rows that leave out `tls` expect false.
    struct {
        const char *url;
        bool ok;
        bool relp;
        const char *host;
        const char *port;
        bool tls = false;
    } cases[] = {
        {"relp://127.0.0.1:2514", true, true, "127.0.0.1", "2514"},
        {"tcp://collector.example:10514", true, false, "collector.example", "10514"},
        {"relp://[::1]:2514", true, true, "::1", "2514"},
        {"relps://collector.example:2515", true, true, "collector.example", "2515", true},
        {"tls://[::1]:6514", true, false, "::1", "6514", true},
        {"udp://127.0.0.1:514", false, false, "", ""},
        {"relp://127.0.0.1", false, false, "", ""},
        {"relp://:2514", false, false, "", ""},
        {"relp://h:0", false, false, "", ""},
        {"relp://h:65536", false, false, "", ""},
        {"relp://h:25x", false, false, "", ""},
        {"relp://::1:2514", false, false, "", ""},
        {"relp://[::1]2514", false, false, "", ""},
        {"tlss://h:6514", false, false, "", ""},
        {"relps:/h:2515", false, false, "", ""},
    };
    for (const auto &c : cases) {
        trelvo_fwd::collector_address a;
        std::string error;
        EXPECT_EQ(trelvo_fwd::parse_collector(c.url, a, error), c.ok) << c.url;
        if (!c.ok) {
            // Whatever is wrong with the address, the error has to show the form that is accepted.
            // The fields of a refused address are not checked.
            EXPECT_NE(error.find("relp://HOST:PORT"), std::string::npos) << c.url;
            continue;
        }
        EXPECT_EQ(a.relp, c.relp) << c.url;
        EXPECT_EQ(a.tls, c.tls) << c.url;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
    }
}

// --pinnedpubkey as curl takes it: sha256// and the base64 of 32 bytes,
// several joined by ';'.
TEST(Collector, PinnedKeys) {
    const std::string key = "sha256//Z0nPhp7dlVE6F9hgjLsGw0BhXZxdfNeUPU5SlsrTkuI=";
    // 32 bytes are 256 bits: 42 base64 digits hold 252 of them, a 43rd the last 4, and one "="
    // fills the group of four. A list is refused as a whole when one entry is bad, the empty one
    // after a closing ";" included, and a key given twice counts twice.
    struct {
        std::string text;
        size_t count;  // 0: refused
    } cases[] = {
        {key, 1},
        {key + ";" + key, 2},
        {"sha256//" + std::string(43, 'A') + "=", 1},
        {"", 0},
        {key + ";", 0},
        {"sha1//Z0nPhp7dlVE6F9hgjLsGw0BhXZxdfNeUPU5SlsrTkuI=", 0},
        {"sha256//Z0nPhp7dlVE6F9hgjLsGw0BhXZxdfNeUPU5SlsrTk=", 0},    // 31 bytes
        {"sha256//Z0nPhp7dlVE6F9hgjLsGw0BhXZxdfNeUPU5SlsrTkuI", 0},   // no padding
        {"sha256//Z0nPhp7dlVE6F9hgjLsGw0BhXZxdfNeUPU5Sls*TkuI=", 0},  // not base64
        {"sha256//Z0nPhp7dlVE6F9hgjLsGw0BhXZxdfNeUPU5SlsrTku==", 0},  // wrong padding
    };
    for (const auto &c : cases) {
        std::vector<std::string> pins;
        std::string error;
        bool ok = trelvo_fwd::parse_pinned_keys(c.text, pins, error);
        EXPECT_EQ(ok, c.count != 0) << c.text;
        if (!ok) {
            EXPECT_NE(error.find("--pinnedpubkey"), std::string::npos) << c.text;
            continue;
        }
        ASSERT_EQ(pins.size(), c.count) << c.text;
        // What is kept is the decoded key of 32 raw bytes, not its 44 characters of base64.
        for (const auto &p : pins) EXPECT_EQ(p.size(), 32u) << c.text;
    }
    std::vector<std::string> pins;
    std::string error;
    // Fatal, because the next lines index into the first key.
    ASSERT_TRUE(trelvo_fwd::parse_pinned_keys(key, pins, error));
    EXPECT_EQ(static_cast<unsigned char>(pins[0][0]), 0x67u);  // "Z0n" -> 0x67 0x49 ...
    // Checking the last byte as well as the first shows that decoding is right up to the padded
    // group. The cast is needed where char is signed: 0xe2 would be -30 there and not equal to
    // 0xe2u.
    EXPECT_EQ(static_cast<unsigned char>(pins[0][31]), 0xe2u);
}

}  // namespace
