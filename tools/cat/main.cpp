// SPDX-License-Identifier: MIT
// trelvo-cat: every process's trelvo records as one timeline.
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "forward_main.h"
#include "rfc5424.h"
#include "transport.h"
#include "log_reader.h"
#include "output.h"
#include "record.h"
#include "skip_report.h"

using namespace trelvo_cat;

namespace {

// Prefix of the diagnostics printed here and the name --version shows. The forwarding loop writes
// the same name out in its own messages, so a change here has to be made there too.
constexpr const char *program = "trelvo-cat";

// This text repeats facts kept elsewhere: the option names of the table in parse_options, the 8096
// and 8M defaults of forward_settings, and the exit statuses that main returns. A change to one of
// those needs a change here, since nothing checks that they agree.
constexpr const char *usage_text =
    "Usage: trelvo-cat [OPTION]... [DIR|FILE]...\n"
    "Print the records of trelvo log files as one timeline, ordered by time stamp.\n"
    "A DIR means its files trelvo_pid<P>_tid<T>.1.txt and .2.txt; with none, /tmp.\n"
    "\n"
    "  -o, --output=FORMAT  raw (the records as they are), short, json; by default\n"
    "                       raw, and to a terminal short with continuation lines\n"
    "                       indented\n"
    "      --color[=WHEN]   colour the tag in short output: auto (default), always, never\n"
    "      --utc            times in UTC, shown and given (T), rather than local time\n"
    "      --pid=N[,N...]   only records of these processes (repeat for more)\n"
    "      --tid=N[,N...]   only records of these threads (repeat for more)\n"
    "      --tag=GLOB       only records whose tag matches GLOB (repeat for more)\n"
    "      --grep=REGEX     only records whose message matches REGEX (POSIX extended)\n"
    "  -i, --case-insensitive  --grep ignores case\n"
    "      --since=T        only records at or after T\n"
    "      --until=T        only records at or before T (with -f: then it ends)\n"
    "  -n, --lines=N        only the last N records\n"
    "  -r, --reverse        newest first (the records held in memory; not with -f)\n"
    "  -f, --follow         then print new records as they are written, until a\n"
    "                       SIGINT or SIGTERM (within 3 s, even while the output\n"
    "                       is blocked)\n"
    "      --forward=URL    with -f: send each record to a syslog collector instead,\n"
    "                       URL relp://HOST:PORT (acknowledged) or tcp://HOST:PORT,\n"
    "                       over TLS relps://HOST:PORT or tls://HOST:PORT (RFC 5425);\n"
    "                       the collector's certificate is always verified: its CA,\n"
    "                       its dates, HOST among its subject alternative names;\n"
    "                       several (again, or a space-separated list): each device\n"
    "                       prefers one by a hash of its host name, fails over to\n"
    "                       the next, and goes back after 30 s or more\n"
    "      --cacert=FILE    with relps:// or tls://: the CA certificates (PEM) that\n"
    "                       sign the collector's (default: the system's store)\n"
    "      --cert=FILE      the device's certificate (PEM), for a collector that wants one\n"
    "      --key=FILE       its private key (PEM, readable by its owner only)\n"
    "      --pinnedpubkey=sha256//BASE64[;sha256//BASE64...]\n"
    "                       accept only a collector with one of these public keys\n"
    "                       (base64 of the SHA-256 of its DER SubjectPublicKeyInfo)\n"
    "      --state=FILE     with --forward: where each file stands, kept across restarts\n"
    "      --sd-id=ID       with --forward: the structured data's ID (trelvo@32473)\n"
    "      --hostname=NAME  with --forward: the device's name in its messages, unique\n"
    "                       in the fleet (default: TRELVO_HOSTNAME, else the host name)\n"
    "      --max-message=N  with --forward: the longest message sent, in bytes; a\n"
    "                       longer record is cut (8096, rsyslog's maxMessageSize)\n"
    "      --max-backlog=N  with -f: bytes of deleted files kept unprinted or unsent\n"
    "                       while the output or the collector lags (8M)\n"
    "  -h, --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "T is seconds since the Epoch with an optional fraction (also after '@'); local\n"
    "time YYYY-MM-DD[ T]HH:MM[:SS[.ffffff]], a date alone (its midnight) or a time\n"
    "alone (today), UTC with --utc or a final ' UTC'; now, today, yesterday,\n"
    "tomorrow (midnight); or relative to now: -1h, +30min, '-1h 30min', '2d ago'\n"
    "(us, ms, s, min, h, d, w, M, y).  Without -f, nothing to show says\n"
    "'-- No entries --' on standard error.\n"
    "Exit status:\n"
    "  0  success, also when nothing matched, and when -f ended at SIGINT or SIGTERM\n"
    "     (forwarding: also SIGHUP) or at a closed output pipe\n"
    "  1  an operand or a log file in a directory could not be read, records were\n"
    "     dropped past --max-backlog, the output was blocked at the end or not\n"
    "     written, or an inotify limit was reached; forwarding: the state file could\n"
    "     not be read or its last write failed, or records read were not\n"
    "     acknowledged at the end\n"
    "  2  a usage error\n";

// Ends the process with status 2, the status kept for usage errors. As it does not return, callers
// go straight on without a return or an else: what follows a failed check can rely on the checked
// value being good.
[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(),
            program);
    exit(2);
}

// Reads a plain decimal number that fills the whole text, or ends in usage_error. "12" gives 12;
// an empty text, "12x", " 12" and a number above 64 bits are refused.
uint64_t parse_count(const char *option, const char *text) {
    char *end;
    errno = 0;
    // strtoull itself would take leading blanks and a sign, and turn "-1" into
    // 18446744073709551615. Asking for a digit first shuts both out, and the empty text with them.
    if (*text < '0' || *text > '9')
        usage_error(std::string("invalid ") + option + " '" + text + "'");
    unsigned long long v = strtoull(text, &end, 10);
    // errno was cleared above because strtoull sets it on overflow but does not reset it on
    // success. The test of *end refuses trailing characters.
    if (errno != 0 || *end != '\0')
        usage_error(std::string("invalid ") + option + " '" + text + "'");
    return v;
}

// What the command line asked for, apart from the filter's own fields. Values whose meaning hangs
// on another option stay as text here until the whole line is read, so that "--grep=x -i" and "-i
// --grep=x" mean the same.
struct settings {
    format fmt = format::raw;
    enum { color_auto, color_always, color_never } color = color_auto;
    bool follow = false;
    // Kept apart from lines because -n 0 is a valid request: a count of zero cannot also stand for
    // "no -n given".
    bool tail = false;
    uint64_t lines = 0;
    bool output_options = false;  // -o or --color given
    bool format_given = false;    // -o given: else short to a terminal, raw elsewhere
    // Its max_backlog also serves plain -f without --forward: main's limit_backlog takes the limit
    // from here.
    trelvo_fwd::forward_settings forward;
    bool forward_options = false;  // --state, --sd-id, --hostname or --max-message given
    bool backlog_given = false;    // --max-backlog given

    bool reverse = false;                // -r: newest first
    bool utc = false;                    // --utc
    bool ignore_case = false;            // -i: for every --grep
    std::vector<std::string> greps;      // compiled once -i is known
    std::string since_text, until_text;  // read once --utc is known
    bool tls_options = false;            // --cacert, --cert, --key or --pinnedpubkey given
    std::vector<std::string> operands;
};

// Return values for options that have no short letter. They start at 256, above every character
// code, so none can be mistaken for a letter or for the ':' and '?' that getopt_long returns
// itself.
enum long_only {
    opt_color = 256,
    opt_pid,
    opt_tid,
    opt_tag,
    opt_grep,
    opt_since,
    opt_until,
    opt_version,
    opt_forward,
    opt_state,
    opt_sd_id,
    opt_max_backlog,
    opt_utc,
    opt_cacert,
    opt_cert,
    opt_key,
    opt_pinnedpubkey,
    opt_max_message,
    opt_hostname
};

// "1,2,3" for --pid and --tid.
void parse_count_list(const char *option, const std::string &text, std::vector<uint64_t> *out) {
    // For "12,7" the first comma is at 2, so the item is "12" and start becomes 3; no further
    // comma is found, the rest "7" is the last item and the loop returns. An empty item, as in
    // "12,," or an empty argument, reaches parse_count as "" and is refused.
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        out->push_back(parse_count(option, item.c_str()));
        if (comma == std::string::npos) return;
        start = comma + 1;
    }
}

// --since and --until, read against the present once every option is known.
void parse_time_bounds(const settings &s, filter *filt) {
    // The clock is read once for both bounds, so "--since=-1h --until=now" spans exactly an hour
    // rather than an hour plus the time between two readings.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_context ctx;
    // Seconds and nanoseconds become microseconds: 5 s and 1500 ns give 5000001, the rest of the
    // division being dropped.
    ctx.now = static_cast<micros_t>(ts.tv_sec) * 1000000 + static_cast<micros_t>(ts.tv_nsec) / 1000;
    ctx.utc = s.utc;
    for (int i = 0; i < 2; ++i) {
        const std::string &text = i == 0 ? s.since_text : s.until_text;
        // Empty can mean "not given" because parse_options refuses an empty --since or --until.
        if (text.empty()) continue;
        const char *name = i == 0 ? "--since" : "--until";
        micros_t t;
        if (!parse_time(text, ctx, &t))
            usage_error(std::string("invalid ") + name + " '" + text +
                        "' (seconds since the Epoch, YYYY-MM-DD [HH:MM[:SS[.ffffff]]], now, "
                        "today, yesterday, tomorrow, or -1h, +30min, '2d ago')");
        (i == 0 ? filt->has_since : filt->has_until) = true;
        (i == 0 ? filt->since : filt->until) = t;
    }
    // Equal bounds pass: both are inclusive, so they still select the records of that one
    // microsecond.
    if (filt->has_since && filt->has_until && filt->since > filt->until)
        usage_error("--since '" + s.since_text + "' is later than --until '" + s.until_text + "'");
}

// Shared by the messages for --hostname and TRELVO_HOSTNAME. It puts into words what
// valid_device_name accepts, so the two have to change together.
constexpr const char *device_name_rule =
    "(letters, digits, '.', '_', '-', a letter or digit first, at most 250 bytes)";

// Fills *filt and returns the rest, or ends the process for --help, --version or a usage error. It
// works in two passes: the loop takes the options in the order given and checks each value by
// itself; the checks that involve several options, the regular expressions and the times wait
// until the loop is over.
settings parse_options(int argc, char **argv, filter *filt) {
    // An option that also has a letter returns that letter, so both spellings share a case below;
    // the others return their long_only value. The row of zeros ends the table for getopt_long and
    // must stay last.
    static const struct option longs[] = {
        {"output", required_argument, nullptr, 'o'},
        {"color", optional_argument, nullptr, opt_color},
        {"pid", required_argument, nullptr, opt_pid},
        {"tid", required_argument, nullptr, opt_tid},
        {"tag", required_argument, nullptr, opt_tag},
        {"grep", required_argument, nullptr, opt_grep},
        {"since", required_argument, nullptr, opt_since},
        {"until", required_argument, nullptr, opt_until},
        {"lines", required_argument, nullptr, 'n'},
        {"follow", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, opt_version},
        {"forward", required_argument, nullptr, opt_forward},
        {"state", required_argument, nullptr, opt_state},
        {"sd-id", required_argument, nullptr, opt_sd_id},
        {"max-backlog", required_argument, nullptr, opt_max_backlog},
        {"reverse", no_argument, nullptr, 'r'},
        {"utc", no_argument, nullptr, opt_utc},
        {"case-insensitive", no_argument, nullptr, 'i'},
        {"cacert", required_argument, nullptr, opt_cacert},
        {"cert", required_argument, nullptr, opt_cert},
        {"key", required_argument, nullptr, opt_key},
        {"pinnedpubkey", required_argument, nullptr, opt_pinnedpubkey},
        {"max-message", required_argument, nullptr, opt_max_message},
        {"hostname", required_argument, nullptr, opt_hostname},
        {nullptr, 0, nullptr, 0}};
    settings s;
    opterr = 0;  // our own messages, with the hint
    int c;
    // The leading ':' in the option string makes a missing argument come back as ':' instead of
    // '?', which lets the switch tell it from an unknown option.
    while ((c = getopt_long(argc, argv, ":o:n:fhri", longs, nullptr)) != -1) {
        std::string arg = optarg != nullptr ? optarg : "";
        switch (c) {
            case opt_forward: {
                // Several collectors: the option again, or a list in one
                // (as a service's defaults file gives it).
                std::vector<std::string> urls = trelvo_fwd::split_collectors(arg);
                // A list can be present and still hold no URL, for instance when a defaults file
                // leaves the variable blank.
                if (urls.empty()) usage_error("--forward needs a collector's URL");
                for (const std::string &url : urls) {
                    trelvo_fwd::collector_address where;
                    std::string error;
                    // The parsed address is used just for checking here, so that a bad URL is a
                    // usage error before any file is opened. run_forwarder parses the kept text
                    // again.
                    if (!trelvo_fwd::parse_collector(url, where, error)) usage_error(error);
                    if (where.tls && !trelvo_fwd::tls_built())
                        usage_error("this trelvo-cat was built without TLS: no relps:// or tls://");
                    s.forward.urls.push_back(url);
                }
                break;
            }
            case opt_state:
                if (arg.empty()) usage_error("--state needs a file name");
                s.forward.state = arg;
                s.forward_options = true;
                break;
            case opt_sd_id:
                if (!trelvo_fwd::valid_sd_id(arg))
                    usage_error("invalid --sd-id '" + arg + "' (NAME@ENTERPRISE-NUMBER)");
                s.forward.sd_id = arg;
                s.forward_options = true;
                break;
            case opt_hostname:
                if (!trelvo_fwd::valid_device_name(arg))
                    usage_error("invalid --hostname '" + arg + "' " + device_name_rule);
                s.forward.hostname = arg;
                s.forward_options = true;
                break;
            case opt_max_backlog:
                // parse_size counts in powers of 1024: "8M" is 8 shifted left by 20, 8388608
                // bytes. It leaves its target alone when it returns false.
                if (!trelvo_fwd::parse_size(optarg, s.forward.max_backlog))
                    usage_error("invalid --max-backlog '" + arg + "' (bytes, or with K, M, G)");
                s.backlog_given = true;
                break;
            case opt_cacert:
            case opt_cert:
            case opt_key: {
                const char *name = c == opt_cacert ? "--cacert"
                                   : c == opt_cert ? "--cert"
                                                   : "--key";
                // An empty path has to be refused here, because further on an empty string in the
                // TLS settings stands for an option that was not given, as the check that pairs
                // --cert with --key shows.
                if (arg.empty()) usage_error(std::string(name) + " needs a file name");
                (c == opt_cacert ? s.forward.tls.cacert
                 : c == opt_cert ? s.forward.tls.cert
                                 : s.forward.tls.key) = arg;
                s.tls_options = true;
                break;
            }
            case opt_pinnedpubkey: {
                std::vector<std::string> pins;
                std::string error;
                // The parsed pins are dropped: this call is for its verdict and message, and the
                // settings keep the text as it was given.
                if (!trelvo_fwd::parse_pinned_keys(arg, pins, error)) usage_error(error);
                s.forward.tls.pinned = arg;
                s.tls_options = true;
                break;
            }
            case opt_max_message:
                // The number is stored before its range is looked at, which does no harm as
                // usage_error ends the process. "2K" gives 2048 and just passes; 2047 is refused.
                if (!trelvo_fwd::parse_size(optarg, s.forward.max_message) ||
                    s.forward.max_message < trelvo_fwd::min_max_message ||
                    s.forward.max_message > trelvo_fwd::max_max_message)
                    usage_error("invalid --max-message '" + arg + "' (bytes, 2K to 64M)");
                s.forward_options = true;
                break;
            case 'o':
                s.output_options = true;
                s.format_given = true;
                if (arg == "raw")
                    s.fmt = format::raw;
                else if (arg == "short")
                    s.fmt = format::short_;
                else if (arg == "json")
                    s.fmt = format::json;
                else
                    usage_error("unknown output format '" + arg + "' (raw, short, json)");
                break;
            case opt_color:
                s.output_options = true;
                // --color has an optional argument, which getopt_long takes from the same word
                // after '=' and nowhere else. A bare --color leaves optarg null and means always;
                // in "--color never" the second word is an operand.
                if (optarg == nullptr || arg == "always")
                    s.color = settings::color_always;
                else if (arg == "auto")
                    s.color = settings::color_auto;
                else if (arg == "never")
                    s.color = settings::color_never;
                else
                    usage_error("invalid --color '" + arg + "' (auto, always, never)");
                break;
            case opt_pid:
                parse_count_list("--pid", arg, &filt->pids);
                break;
            case opt_tid:
                parse_count_list("--tid", arg, &filt->tids);
                break;
            case opt_tag:
                filt->tags.push_back(arg);
                break;
            case opt_grep:
                // Not compiled yet: -i may still follow, and it applies to each --grep wherever it
                // stands.
                s.greps.push_back(arg);
                break;
            case 'i':
                s.ignore_case = true;
                break;
            case opt_since:
            case opt_until:
                if (arg.empty())
                    usage_error(std::string(c == opt_since ? "--since" : "--until") +
                                " needs a time");
                (c == opt_since ? s.since_text : s.until_text) = arg;
                break;
            case 'r':
                s.reverse = true;
                break;
            case opt_utc:
                s.utc = true;
                break;
            case 'n':
                s.tail = true;
                s.lines = parse_count("-n", optarg);
                break;
            case 'f':
                s.follow = true;
                break;
            case 'h':
                // Help and version act as soon as they are met, so a mistake later on the line
                // goes unseen and one before it is still reported.
                fputs(usage_text, stdout);
                exit(0);
            case opt_version:
                printf("%s %s\n", program, TRELVO_VERSION);
                exit(0);
            case ':':
                usage_error(std::string("option '") + argv[optind - 1] + "' needs an argument");
            default:
                // optopt holds the unknown letter of a short option and is 0 for an unknown long
                // one. For a long option given an argument it does not take, such as --utc=1, it
                // holds that option's value, 268 here, which is no character: hence the look at
                // the leading "--".
                if (optopt != 0 && strncmp(argv[optind - 1], "--", 2) != 0)
                    usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                usage_error(std::string("unknown or misused option '") + argv[optind - 1] + "'");
        }
    }
    // These checks come after the loop because the options may stand in any order: --forward
    // before -f is as good as after it.
    if (!s.forward.urls.empty()) {
        if (!s.follow) usage_error("--forward needs -f");
        if (s.tail || s.output_options) usage_error("--forward takes no -n, -o or --color");
        // A device's name from its service's settings, unless given.
        const char *env = getenv("TRELVO_HOSTNAME");
        // Order of preference: --hostname, then a non-empty TRELVO_HOSTNAME, then the system's
        // name, which run_forwarder looks up when this is still empty. The variable is checked
        // just when it is going to be used, so a bad one does not stop a run that does not forward
        // or that names its host.
        if (s.forward.hostname.empty() && env != nullptr && *env != '\0') {
            if (!trelvo_fwd::valid_device_name(env))
                usage_error(std::string("invalid TRELVO_HOSTNAME '") + env + "' " +
                            device_name_rule);
            s.forward.hostname = env;
        }
    } else if (s.forward_options) {
        usage_error("--state, --sd-id, --hostname and --max-message go with --forward");
    }
    if (s.tls_options) {
        bool any_tls = false;
        for (const std::string &url : s.forward.urls) {
            trelvo_fwd::collector_address where;
            std::string error;
            any_tls |= trelvo_fwd::parse_collector(url, where, error) && where.tls;
        }
        if (!any_tls)
            usage_error(
                "--cacert, --cert, --key and --pinnedpubkey go with --forward relps:// or "
                "tls://");
        // True when exactly one of the two is empty: a certificate without its key, or a key
        // without its certificate.
        if (s.forward.tls.cert.empty() != s.forward.tls.key.empty())
            usage_error("--cert and --key go together");
    }
    if (s.backlog_given && !s.follow) usage_error("--max-backlog goes with -f");
    if (s.reverse && s.follow) usage_error("-r and -f do not go together");
    for (const auto &expression : s.greps) {
        std::string error;
        if (!filt->add_grep(expression, s.ignore_case, &error))
            usage_error("invalid --grep '" + expression + "': " + error);
    }
    parse_time_bounds(s, filt);
    // The GNU getopt_long moves operands behind the options as it goes, so from optind on there
    // are operands and nothing else, even for "trelvo-cat dir -f".
    for (int i = optind; i < argc; ++i) s.operands.emplace_back(argv[i]);
    // From here on there is at least one operand. main relies on that: when no operand could be
    // added, at least one failure has already set the exit status.
    if (s.operands.empty()) s.operands.emplace_back("/tmp");
    return s;
}

// A record kept for -n, with the bytes it points into.
struct kept {
    // The views in r point into text and file of the same object. Copying or moving a kept would
    // leave them pointing at the old one, since a short string's bytes lie within the string
    // object; the deque used for the ring grows and shrinks at its ends without moving the other
    // elements.
    std::string text;
    std::string file;
    record r;
};

// Appends a copy of the record that outlives the sink call, and drops the oldest one once limit
// records are held. With limit 3, a fourth record pushes out the first.
void keep(std::deque<kept> &ring, uint64_t limit, const record &r) {
    // Without this, a limit of 0 would equal the size of the empty ring and pop_front would be
    // called on an empty deque, which is undefined.
    if (limit == 0) return;
    if (ring.size() == limit) ring.pop_front();
    // At this point the copied r still looks into the caller's bytes. The views can be set anew
    // only once the strings are in their final place, which is why it happens after the push.
    ring.push_back({std::string(r.text), std::string(r.file), r});
    kept &k = ring.back();
    // The views again, into the copies.
    std::string_view text = k.text;
    k.r.text = text;
    k.r.file = k.file;
    // The stamp begins the record, so its length is enough. The tag and the message are found
    // again by their distance from the start of the text: a message 30 bytes in is taken from byte
    // 30 of the copy. This needs both to lie within r.text.
    k.r.stamp = text.substr(0, r.stamp.size());
    k.r.tag = text.substr(static_cast<size_t>(r.tag.data() - r.text.data()), r.tag.size());
    k.r.message =
        text.substr(static_cast<size_t>(r.message.data() - r.text.data()), r.message.size());
}

// One line per operand that cannot be read.
void operand_error(const std::string &path, int error) {
    // The reader's errno values carry meanings of their own here. strerror would say "File exists"
    // for the output file, which explains nothing to the user.
    const char *why = error == ELOOP    ? "a symbolic link, not read"
                      : error == EINVAL ? "not a regular file, not read"
                      : error == EEXIST ? "the output file, not read"
                                        : strerror(error);
    fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), why);
}

// Why following cannot be set up, with the limit to raise when it is one.
void follow_error(const char *call, int error) {
    const char *limit = "";
    // EMFILE from inotify_init1 can come from either of two limits and the call does not say
    // which, so the message names both. ENOSPC below would read "No space left on device" and send
    // the user to look at the disk.
    if (strcmp(call, "inotify_init1") == 0 && error == EMFILE)
        limit =
            " (the limit of inotify instances, sysctl fs.inotify.max_user_instances, or of "
            "open files)";
    else if (error == ENOSPC)
        limit = " (the limit of inotify watches, sysctl fs.inotify.max_user_watches)";
    fprintf(stderr, "%s: cannot follow: %s: %s%s\n", program, call, strerror(error), limit);
}

// Adds one operand to the reader, or says why not and returns false. The rest of the operands can
// still be added after a failure.
bool add_operand(log_reader &reader, const std::string &path) {
    int error;
    // Noted before adding: if following had already failed, an earlier operand has reported it,
    // and the same message is not repeated for each one left.
    bool could_follow = reader.follow_failed(&error) == nullptr;
    struct stat st;
    // lstat looks at the name itself, so that a link can be told from what it points to. Links to
    // files and dangling links go on to add_file as they are.
    if (lstat(path.c_str(), &st) != 0) {
        operand_error(path, errno);
        return false;
    }
    bool is_dir = S_ISDIR(st.st_mode);
    // A link the user named to a directory is the user's choice; a link to
    // a file is never followed.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) is_dir = true;
    bool ok = is_dir ? reader.add_directory(path) : reader.add_file(path);
    if (ok) return true;
    if (const char *call = reader.follow_failed(&error)) {
        if (could_follow) follow_error(call, error);  // once
    } else {
        operand_error(path, errno);
    }
    return false;
}

// The first reading showed nothing: said on standard error, as journalctl
// says it, and why when there was no log file at all.
void no_entries(const settings &s, uint64_t files) {
    if (files != 0) {
        fputs("-- No entries --\n", stderr);
        return;
    }
    std::string where;
    // Joins the operands with ", ", so that two of them read "/tmp, /var/log".
    for (const auto &path : s.operands) where += (where.empty() ? "" : ", ") + path;
    fprintf(stderr, "-- No entries -- (no log file in %s)\n", where.c_str());
}

// Many files may be open at once; the hard limit is what counts.
void raise_file_limit() {
    struct rlimit rl;
    // Raises the soft limit as far as an unprivileged process may. Failure is ignored, as the run
    // can go on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// After SIGINT or SIGTERM, how long the output may take what was read: the
// rest of the 3 s that `systemctl stop` and a user at Ctrl-C wait.
constexpr int stop_grace_ms = 2000;

// This clock does not jump when the date is set, so batches and deadlines keep their length. Its
// values are for differences among themselves, not for comparison with record stamps.
int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The exit status once the output is done with: a reader of the pipe that
// went away is no error, another write error is.
int finished(const output &out, bool output_gone, int status) {
    // The order matters: a failed write with EPIPE also counts as failed(), and must be let
    // through as a normal end before the general case turns the status into 1.
    if (output_gone || (out.failed() && out.error() == EPIPE)) return status;
    if (out.failed()) {
        fprintf(stderr, "%s: write error: %s\n", program, strerror(out.error()));
        return 1;
    }
    return status;
}

// Empties the eventfd the writer wakes us with.
void take_wake_up(int fd) {
    uint64_t count;
    // One read takes the whole count of an eventfd back to 0, however many wake-ups were added.
    // Left unread, it would stay readable and the loops that poll it would spin. The descriptor
    // does not block, so a read with nothing there returns at once.
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
}

}  // namespace

// With --forward, control goes to run_forwarder and stays there. Otherwise the reader hands
// records in time order to the sink, which filters them and passes them to the formatter, or to
// the ring for -n and -r. Without -f that one reading is all. With -f a loop waits on the files
// and on wake_fd, delivers in batches, and after a signal gives the output a last grace period.
// The callbacks raise status to 1 along the way, and it becomes the exit status.
int main(int argc, char **argv) {
    filter filt;
    settings s = parse_options(argc, argv, &filt);
    signal(SIGPIPE, SIG_IGN);  // a closed output shows as EPIPE
    raise_file_limit();
    if (!s.forward.urls.empty()) {
        return trelvo_fwd::run_forwarder(s.forward, filt, [&s](log_reader &reader) {
            size_t added = 0;
            for (const auto &path : s.operands) added += add_operand(reader, path) ? 1 : 0;
            return added;
        });
    }

    // --color=always wins over both the terminal test and NO_COLOR; auto needs a terminal and an
    // unset or empty NO_COLOR; never leaves color false, as initialised.
    bool terminal = isatty(STDOUT_FILENO);
    bool color = s.color == settings::color_always;
    if (s.color == settings::color_auto) {
        const char *no_color = getenv("NO_COLOR");
        color = terminal && (no_color == nullptr || *no_color == '\0');
    }
    // For people on a terminal: their own time and the continuation lines
    // under the message (and control characters escaped: anyone who can
    // write a file in /tmp could otherwise drive the terminal of whoever
    // reads the logs).  Piped, the records as they are.
    format_options shown;
    if (terminal && !s.format_given) s.fmt = format::short_;
    shown.color = color;
    shown.utc = s.utc;
    // Depends on s.fmt, so it has to follow the line that may switch the format to short. With -o
    // short into a pipe the lines stay unindented.
    shown.indent = terminal && s.fmt == format::short_;

    // Following ends at SIGINT or SIGTERM, or when the output is closed; the
    // writer says when its queue has room again: one descriptor for the
    // reader to wait on besides its files.
    int wake_fd = -1;
    int signal_fd = -1;
    int room_fd = -1;
    if (s.follow) {
        // Blocked signals stay pending instead of ending the process, which is what lets signalfd
        // deliver them as something to read.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);  // before the writer thread, which inherits it
        signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        room_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // An epoll descriptor is itself readable while one of its members has an event, so the
        // reader can wait on this single number for the signal, the writer and the state of the
        // output.
        wake_fd = epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = signal_fd;
        epoll_ctl(wake_fd, EPOLL_CTL_ADD, signal_fd, &ev);
        ev.data.fd = room_fd;
        epoll_ctl(wake_fd, EPOLL_CTL_ADD, room_fd, &ev);
        ev.events = 0;  // errors and hang-ups are always reported
        ev.data.fd = STDOUT_FILENO;
        epoll_ctl(wake_fd, EPOLL_CTL_ADD, STDOUT_FILENO, &ev);  // fails for a file: fine
    }

    int status = 0;
    skip_report skips;
    reader_options options;
    options.follow = s.follow;
    options.skipped = [&status, &skips](std::string_view path, int error) {
        skips.add(path, error);
        status = 1;
    };
    uint64_t files_done = 0;  // read to their end: with those open, the log files seen
    // Lines that were skipped are reported but leave the exit status alone, unlike the callbacks
    // around this one.
    options.closed = [&files_done](const file_identity &, std::string_view path, uint64_t skipped,
                                   uint64_t) {
        ++files_done;
        if (skipped != 0)
            fprintf(stderr, "%s: %.*s: %llu %s skipped\n", program, static_cast<int>(path.size()),
                    path.data(), static_cast<unsigned long long>(skipped),
                    skipped == 1 ? "line" : "lines");
    };
    options.cut_unread = [&status](std::string_view path, uint64_t bytes) {
        fprintf(stderr, "%s: %s\n", program, cut_unread_message(path, bytes).c_str());
        status = 1;
    };
    options.lost = [&status](std::string_view path, uint64_t offset) {
        say_lost(path, offset);
        status = 1;
    };
    options.read_error = [&status](std::string_view path, int error) {
        fprintf(stderr, "%s: %.*s: %s\n", program, static_cast<int>(path.size()), path.data(),
                strerror(error));
        status = 1;
    };
    struct stat out_st;
    // When the output is a regular file, its device and inode let the reader leave it out.
    // Otherwise "trelvo-cat -f dir > dir/file" could read back what it prints, without end.
    if (fstat(STDOUT_FILENO, &out_st) == 0 && S_ISREG(out_st.st_mode)) {
        options.has_output = true;
        options.output = {out_st.st_dev, out_st.st_ino};
    }
    auto add_all = [&](log_reader &reader) {
        size_t added = 0;
        for (const auto &path : s.operands) {
            if (add_operand(reader, path))
                ++added;
            else
                status = 1;
        }
        return added;
    };
    // Held by pointer because it may have to be replaced below. The callbacks in options refer to
    // status, skips and files_done, which are declared earlier and so outlive the reader.
    auto reader_ptr = std::make_unique<log_reader>(options);
    size_t added = add_all(*reader_ptr);
    int error;
    // Falls back to a single reading when inotify cannot be used. The setup for following is
    // undone first: the signals are unblocked, or Ctrl-C would have no effect with nobody reading
    // signal_fd, and the reader is built anew without follow. The skip report starts afresh since
    // the operands are gone through again, and the status stays 1.
    if (s.follow && reader_ptr->follow_failed(&error) != nullptr) {
        // What is there is still printed, once, as without -f.
        s.follow = false;
        options.follow = false;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        skips = skip_report();
        reader_ptr = std::make_unique<log_reader>(options);
        add_all(*reader_ptr);
        status = 1;
    }
    log_reader &reader = *reader_ptr;
    // With nothing to watch, the loop would wait for ever. Each failed operand has set status to 1
    // by now.
    if (s.follow && added == 0) return status;

    output out(STDOUT_FILENO);
    // Following: the writes on a thread of their own, so that new and
    // rotated files are still taken over while the output is blocked.
    if (s.follow) out.start_writer(room_fd);
    formatter fmt(s.fmt, shown);
    std::deque<kept> ring;
    // -n and -r hold the records until the first reading is over.
    bool tailing = s.tail || s.reverse;
    // -r alone keeps each matching record, while -r with -n 5 keeps the newest five and then
    // prints them backwards.
    uint64_t ring_limit = s.tail ? s.lines : UINT64_MAX;
    uint64_t matched = 0;
    record_sink sink = [&](const record &r) {
        // Must come before the count and the write: false tells the reader that the record was not
        // taken, so it is offered again later. Refusing it after writing would print it twice.
        if (out.full()) return false;  // the record waits in its file
        if (!filt.matches(r)) return true;
        ++matched;
        if (tailing)
            keep(ring, ring_limit, r);
        else
            fmt.write(out, r);
        return !out.failed();
    };

    // deliver returns false when the sink stopped it, and finish would then have nowhere to put
    // its records. While following, finish waits until the end, as the files may still grow.
    if (reader.deliver(sink) && !s.follow) reader.finish(sink);
    if (tailing) {
        tailing = false;
        if (s.reverse)
            for (auto k = ring.rbegin(); k != ring.rend(); ++k) fmt.write(out, k->r);
        else
            for (const kept &k : ring) fmt.write(out, k.r);
        ring.clear();
    }
    out.flush();
    skips.first_done();
    if (!s.follow) {
        // Following, records may come yet: nothing to say.
        if (matched == 0 && !(s.tail && s.lines == 0)) no_entries(s, files_done);
        return finished(out, false, status);
    }

    // While the output lags, the files hold the records; past the backlog
    // limit the oldest deleted ones are let go, and said.
    auto limit_backlog = [&] {
        reader.limit_backlog(
            s.forward.max_backlog, [&](const log_reader::deleted_file &d, uint64_t records) {
                fprintf(stderr,
                        "%s: more than %llu bytes unprinted in deleted files: dropped %llu records "
                        "of %s\n",
                        program, static_cast<unsigned long long>(s.forward.max_backlog),
                        static_cast<unsigned long long>(records), d.path.c_str());
                status = 1;
            });
    };
    bool output_gone = false;  // the reader of a pipe went away
    bool stop = false;
    // Records are delivered at most every batch_ms, as the forwarder does:
    // a wake-up per record written would cost more than the record.  New
    // files are opened at every wake-up all the same (in wait()).
    constexpr int batch_ms = 10;
    bool more = true;  // something may wait to be delivered
    int64_t next_delivery = 0;
    // Each round delivers if something is waiting and the batch interval is over, then sleeps in
    // wait() until a file changes, wake_fd has an event or the timeout ends. It is left on a stop,
    // a failed output or the passing of --until.
    while (!stop && !out.failed()) {
        int64_t now = monotonic_ms();
        // Past --until nothing new can pass: one more delivery, and done.
        int64_t until = ms_until_past(filt);
        if (until == 0) more = true;
        if (more && now >= next_delivery && !out.full()) {
            bool all = reader.deliver(sink);
            out.flush();
            more = false;
            next_delivery = now + batch_ms;
            if (until == 0 && all) break;
        }
        // While the queue is full, the writer's wake-up says when to go on.
        bool full = out.full();
        if (full) limit_backlog();
        // After a delivery at 1000 ms the next is due at 1010. A wake-up at 1004 sets more, and
        // the next round waits the 6 ms that remain. With nothing to deliver or a full queue there
        // is no time to wait for, so the timeout is -1 and just an event ends the wait.
        int timeout =
            more && !full ? static_cast<int>(std::max<int64_t>(next_delivery - now, 0)) : -1;
        // The wait may not run past --until. The cap of one hour keeps a far-off time within an
        // int; the loop then comes round and computes what is left.
        if (until > 0 && (timeout < 0 || until < timeout))
            timeout = static_cast<int>(std::min<int64_t>(until, 3600000));
        log_reader::woken woke = reader.wait(wake_fd, timeout);
        if (woke != log_reader::woken::timeout) more = true;
        if (woke != log_reader::woken::extra) continue;
        struct epoll_event ev;
        // Takes the events one at a time without waiting. Room in the queue is no reason to stop,
        // so the look goes on; a signal or a closed output is.
        while (epoll_wait(wake_fd, &ev, 1, 0) == 1) {
            if (ev.data.fd == room_fd) {
                take_wake_up(room_fd);
                continue;
            }
            stop = true;
            if (ev.data.fd != STDOUT_FILENO) break;  // SIGINT or SIGTERM
            output_gone = true;
            // The hang-up would be reported again on each call and this loop would not end, so the
            // descriptor is taken out once it has been noted.
            epoll_ctl(wake_fd, EPOLL_CTL_DEL, STDOUT_FILENO, nullptr);
        }
    }
    // With the output gone or failed, there is no point in reading the rest of the files or in
    // waiting for the writer.
    if (output_gone || out.failed()) return finished(out, output_gone, status);

    // Whatever was written before the signal is printed, as far as the
    // output takes it before the grace period ends.
    int64_t deadline = monotonic_ms() + stop_grace_ms;
    // finish stops short when the sink finds the queue full. The loop then waits for the writer to
    // make room and tries again, until everything is handed over, the output fails or the deadline
    // passes.
    for (;;) {
        bool all = reader.finish(sink);
        out.flush();
        if (all || out.failed()) break;
        limit_backlog();
        struct pollfd room = {room_fd, POLLIN, 0};
        int64_t left = deadline - monotonic_ms();
        // A result of 0 means that the time is up and a negative one that poll failed or was
        // interrupted; either way the reading ends and drain decides what is reported.
        if (left <= 0 || poll(&room, 1, static_cast<int>(left)) <= 0) break;
        take_wake_up(room_fd);
    }
    // The same deadline as above, not a new period: reading the rest and writing it out share the
    // 2 s.
    if (!out.drain(deadline)) {
        // The writer may sit in write() for good: the process ends with it.
        fprintf(stderr, "%s: output blocked: ended with %llu records read and not written\n",
                program, static_cast<unsigned long long>(out.unwritten()));
        fflush(stderr);
        // exit or a return would run destructors and exit handlers, which might wait for a writer
        // that does not come back; _exit skips them.
        _exit(1);
    }
    return finished(out, false, status);
}
