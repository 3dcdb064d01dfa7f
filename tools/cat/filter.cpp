// SPDX-License-Identifier: MIT
#include "filter.h"

#include <fnmatch.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

namespace trelvo_cat {
namespace {

// Reads exactly `count` digits (or, with count 0, one or more) at s[*pos].
bool number(const std::string &s, size_t *pos, size_t count, uint64_t *value) {
    // On failure *pos may have moved while *value is untouched, so a caller must give up on the
    // text and not try another form from there.
    size_t start = *pos;
    uint64_t v = 0;
    while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9' &&
           (count == 0 || *pos - start < count)) {
        // Eighteen digits stay below 10^18, which a uint64_t holds with room to spare. A
        // nineteenth digit fails the parse.
        if (*pos - start >= 18) return false;  // no overflow
        v = v * 10 + static_cast<uint64_t>(s[*pos] - '0');
        ++*pos;
    }
    // With count 2, "7" fails here, but "123" reads as 12 and leaves the 3 for the caller to
    // refuse.
    if (*pos == start || (count != 0 && *pos - start != count)) return false;
    *value = v;
    return true;
}

// ".f" to ".ffffff" as microseconds; nothing there is 0.
bool fraction(const std::string &s, size_t *pos, uint64_t *micros) {
    *micros = 0;
    // The fraction must be the last thing in the text: success means that *pos has reached the
    // end.
    if (*pos == s.size()) return true;
    if (s[*pos] != '.') return false;
    size_t start = ++*pos;
    // The first digit is worth 100000 microseconds and each further one a tenth of the last: ".25"
    // is 200000 + 50000.
    uint64_t scale = 100000;
    while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9' && *pos - start < 6) {
        *micros += static_cast<uint64_t>(s[*pos] - '0') * scale;
        scale /= 10;
        ++*pos;
    }
    // A lone "." fails for want of a digit, and a seventh digit fails because the loop stops
    // before it.
    return *pos > start && *pos == s.size();
}

constexpr micros_t max_micros = UINT64_MAX;
constexpr micros_t second_us = 1000000;

// Takes one character if it is among `chars`; otherwise *pos stays where it was.
bool expect(const std::string &s, size_t *pos, const char *chars) {
    if (*pos >= s.size() || std::string_view(chars).find(s[*pos]) == std::string_view::npos)
        return false;
    ++*pos;
    return true;
}

// Seconds since the Epoch with an optional fraction.
bool epoch_time(const std::string &text, micros_t *out) {
    // "12.5" gives 12 seconds and 500000 microseconds, so 12500000.
    size_t pos = 0;
    uint64_t seconds, micros;
    if (!number(text, &pos, 0, &seconds) || (pos != text.size() && text[pos] != '.') ||
        !fraction(text, &pos, &micros))
        return false;
    // Past what a micros_t holds: an error, not a time wrapped round.
    if (seconds > (max_micros - micros) / second_us) return false;
    *out = seconds * second_us + micros;
    return true;
}

// The calendar time tm (local, or UTC) as seconds since the Epoch; false when
// it is before the Epoch or does not exist: mktime normalises, and 2026-02-30
// would silently become March.
bool calendar_seconds(const struct tm &want, bool utc, micros_t *out) {
    // The conversion rewrites its argument with the normalised date, so it works on a copy, and
    // `want` stays as asked for the comparison.
    struct tm tm = want;
    // -1 lets mktime find out whether summer time holds on that date; the zero of a cleared struct
    // would claim that it does not.
    tm.tm_isdst = -1;
    time_t t = utc ? timegm(&tm) : mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < 0 || tm.tm_mday != want.tm_mday ||
        tm.tm_mon != want.tm_mon)
        return false;
    *out = static_cast<micros_t>(t) * second_us;
    return true;
}

// The calendar day of the present, local or UTC.
bool today(const time_context &ctx, bool utc, struct tm *tm) {
    time_t now = static_cast<time_t>(ctx.now / second_us);
    return (utc ? gmtime_r(&now, tm) : localtime_r(&now, tm)) != nullptr;
}

// The midnight that begins the day `delta` days from today.
bool midnight(const time_context &ctx, int delta, micros_t *out) {
    struct tm tm;
    if (!today(ctx, ctx.utc, &tm)) return false;
    // The day is changed in the calendar fields, not by taking off 86400 seconds, because a local
    // day may have 23 or 25 hours. On 1 March "yesterday" makes the day 0, which becomes the last
    // of February.
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_mday += delta;
    // The flag from today() is for the present moment and may be wrong for the midnight sought.
    tm.tm_isdst = -1;
    time_t t = ctx.utc ? timegm(&tm) : mktime(&tm);  // normalised on purpose
    if (t == static_cast<time_t>(-1) || t < 0) return false;
    *out = static_cast<micros_t>(t) * second_us;
    return true;
}

// "YYYY-MM-DD", "YYYY-MM-DD[ T]HH:MM[:SS[.ffffff]]" or "HH:MM[:SS[.ffffff]]"
// (today), local unless ctx.utc or followed by " UTC".
bool calendar_time(std::string text, const time_context &ctx, micros_t *out) {
    bool utc = ctx.utc;
    if (text.size() > 4 && text.compare(text.size() - 4, 4, " UTC") == 0) {
        utc = true;
        text.resize(text.size() - 4);
    }
    size_t pos = 0;
    uint64_t year, month, day, hour = 0, minute = 0, second = 0, micros = 0;
    // A '-' at index 4 tells the two forms apart: "2026-02-03" has one there, "12:30" has a digit.
    bool has_date = text.size() > 4 && text[4] == '-';
    bool has_time = true;
    if (has_date) {
        if (!number(text, &pos, 4, &year) || !expect(text, &pos, "-") ||
            !number(text, &pos, 2, &month) || !expect(text, &pos, "-") ||
            !number(text, &pos, 2, &day))
            return false;
        // A date alone leaves hour, minute and second at 0, its midnight.
        has_time = pos < text.size();
        if (has_time && !expect(text, &pos, " T")) return false;
    } else {
        struct tm tm;
        // The day is taken in the zone the text names, so "23:30 UTC" uses the UTC date even where
        // the local date differs.
        if (!today(ctx, utc, &tm)) return false;
        year = static_cast<uint64_t>(tm.tm_year) + 1900;
        month = static_cast<uint64_t>(tm.tm_mon) + 1;
        day = static_cast<uint64_t>(tm.tm_mday);
    }
    if (has_time) {
        if (!number(text, &pos, 2, &hour) || !expect(text, &pos, ":") ||
            !number(text, &pos, 2, &minute))
            return false;
        if (pos < text.size() && (!expect(text, &pos, ":") || !number(text, &pos, 2, &second) ||
                                  !fraction(text, &pos, &micros)))
            return false;
    }
    // The ranges are checked before the casts to int below. A day up to 31 is only a first sieve:
    // calendar_seconds refuses the 30th of February.
    if (pos != text.size() || year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59 || second > 60)
        return false;
    struct tm tm = {};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    if (!calendar_seconds(tm, utc, out)) return false;
    *out += micros;
    return true;
}

// "-1h", "+30min", "-1h 30min", "2d ago": now with a span added or taken off
// (a month is 30.44 days, a year 365.25, as journalctl counts them).  A time
// before the Epoch is the Epoch.
bool relative_time(const std::string &text, const time_context &ctx, micros_t *out) {
    // Case counts: "m" is minutes and "M" months. The empty name makes a bare number seconds, so
    // "-90" is a minute and a half ago.
    static const struct {
        const char *name;
        micros_t micros;
    } units[] = {{"us", 1},
                 {"usec", 1},
                 {"ms", 1000},
                 {"msec", 1000},
                 {"", second_us},
                 {"s", second_us},
                 {"sec", second_us},
                 {"second", second_us},
                 {"seconds", second_us},
                 {"m", 60 * second_us},
                 {"min", 60 * second_us},
                 {"minute", 60 * second_us},
                 {"minutes", 60 * second_us},
                 {"h", 3600 * second_us},
                 {"hr", 3600 * second_us},
                 {"hour", 3600 * second_us},
                 {"hours", 3600 * second_us},
                 {"d", 86400 * second_us},
                 {"day", 86400 * second_us},
                 {"days", 86400 * second_us},
                 {"w", 7 * 86400 * second_us},
                 {"week", 7 * 86400 * second_us},
                 {"weeks", 7 * 86400 * second_us},
                 {"M", 2629800 * second_us},
                 {"month", 2629800 * second_us},
                 {"months", 2629800 * second_us},
                 {"y", 31557600 * second_us},
                 {"year", 31557600 * second_us},
                 {"years", 31557600 * second_us}};
    std::string_view s = text;
    int sign = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        sign = s[0] == '-' ? -1 : 1;
        s.remove_prefix(1);
    }
    // " ago" is itself a sign, so "-2d ago" has two and is refused.
    if (s.size() > 4 && s.substr(s.size() - 4) == " ago") {
        if (sign != 0) return false;
        sign = -1;
        s.remove_suffix(4);
    }
    // A span without a direction, such as "2d", is no relative time.
    if (sign == 0) return false;
    micros_t span = 0;
    bool any = false;
    // The parts add up, with or without spaces between them: "1h 30min" is 3600 + 1800 seconds. A
    // number and its unit must touch, as in "1 h" the 1 would be seconds and the h a part without
    // a number.
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        size_t digits = i;
        micros_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits < 12)
            n = n * 10 + static_cast<micros_t>(s[i++] - '0');
        // Refuses a part without digits, and a thirteenth digit that the loop above left unread.
        if (i == digits || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return false;
        size_t letters = i;
        while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
        std::string_view unit = s.substr(letters, i - letters);
        micros_t scale = 0;
        for (const auto &u : units)
            if (unit == u.name) scale = u.micros;
        // An unknown unit leaves scale at 0 and must be caught before the division. Dividing the
        // room left tests for overflow without overflowing.
        if (scale == 0 || n > (max_micros - span) / scale) return false;
        span += n * scale;
        any = true;
    }
    if (!any) return false;
    if (sign < 0)
        *out = span > ctx.now ? 0 : ctx.now - span;
    else if (span > max_micros - ctx.now)
        return false;
    else
        *out = ctx.now + span;
    return true;
}

}  // namespace

// *out is written only on success. The forms are tried from the most definite on, and plain digits
// count as epoch seconds before anything else.
bool parse_time(const std::string &text, const time_context &ctx, micros_t *out) {
    if (text == "now") {
        *out = ctx.now;
        return true;
    }
    for (int delta = -1; delta <= 1; ++delta) {
        static const char *const days[] = {"yesterday", "today", "tomorrow"};
        if (text == days[delta + 1]) return midnight(ctx, delta, out);
    }
    // The '@' settles the form: "@-1h" is an error and is not tried as a relative time.
    if (!text.empty() && text[0] == '@') return epoch_time(text.substr(1), out);
    if (epoch_time(text, out)) return true;
    // The two can't both fit a text: a relative time needs a sign in front or " ago" at the end,
    // which a calendar time can't have.
    return relative_time(text, ctx, out) || calendar_time(text, ctx, out);
}

// The unique_ptr frees only the regex_t itself; what regcomp allocated inside it needs regfree.
filter::~filter() {
    for (auto &re : greps_) regfree(re.get());
}

bool filter::add_grep(const std::string &expression, bool ignore_case, std::string *error) {
    auto re = std::make_unique<regex_t>();
    // REG_NOSUB suffices because matches() asks only whether there is a match, not where.
    int rc = regcomp(re.get(), expression.c_str(),
                     REG_EXTENDED | REG_NOSUB | (ignore_case ? REG_ICASE : 0));
    if (rc != 0) {
        char text[256];
        regerror(rc, re.get(), text, sizeof text);
        *error = text;
        return false;
    }
    // Only compiled expressions get into greps_, so the destructor may call regfree on each of
    // them.
    greps_.push_back(std::move(re));
    return true;
}

// An empty list sets no condition. The expressions come last, after the cheaper tests. The call
// writes message_, so one filter must not be used by two threads at once.
bool filter::matches(const record &r) {
    if (!pids.empty() && std::find(pids.begin(), pids.end(), r.pid) == pids.end()) return false;
    if (!tids.empty() && std::find(tids.begin(), tids.end(), r.tid) == tids.end()) return false;
    if (has_since || has_until) {
        // A record dated past what a micros_t holds is later than any bound.
        micros_t t = r.seconds > (max_micros - r.micros) / 1000000 ? max_micros
                                                                   : r.seconds * 1000000 + r.micros;
        if ((has_since && t < since) || (has_until && t > until)) return false;
    }
    if (!tags.empty()) {
        std::string tag(r.tag);
        bool any = false;
        // With flags 0 a '*' also matches '/' and a leading '.'.
        for (const auto &pattern : tags) any = any || fnmatch(pattern.c_str(), tag.c_str(), 0) == 0;
        if (!any) return false;
    }
    if (!greps_.empty()) {
        // Assigning to the member reuses its storage from record to record.
        message_.assign(r.message);
        bool any = false;
        for (const auto &re : greps_)
            any = any || regexec(re.get(), message_.c_str(), 0, nullptr, 0) == 0;
        if (!any) return false;
    }
    return true;
}

int64_t ms_until_past(const filter &f) {
    if (!f.has_until) return -1;
    // The wall clock is needed here, as `until` counts from the Epoch.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    auto now =
        static_cast<micros_t>(ts.tv_sec) * 1000000 + static_cast<micros_t>(ts.tv_nsec) / 1000;
    micros_t past = f.until + 1000000;
    // Rounded up, so that 0 is returned only once the time is past: with 500 microseconds left,
    // (500 + 999) / 1000 is 1.
    return now >= past ? 0 : static_cast<int64_t>((past - now + 999) / 1000);
}

}  // namespace trelvo_cat
