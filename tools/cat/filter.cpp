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
    size_t start = *pos;
    uint64_t v = 0;
    while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9' &&
           (count == 0 || *pos - start < count)) {
        if (*pos - start >= 18) return false;  // no overflow
        v = v * 10 + static_cast<uint64_t>(s[*pos] - '0');
        ++*pos;
    }
    if (*pos == start || (count != 0 && *pos - start != count)) return false;
    *value = v;
    return true;
}

// ".f" to ".ffffff" as microseconds; nothing there is 0.
bool fraction(const std::string &s, size_t *pos, uint64_t *micros) {
    *micros = 0;
    if (*pos == s.size()) return true;
    if (s[*pos] != '.') return false;
    size_t start = ++*pos;
    uint64_t scale = 100000;
    while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9' && *pos - start < 6) {
        *micros += static_cast<uint64_t>(s[*pos] - '0') * scale;
        scale /= 10;
        ++*pos;
    }
    return *pos > start && *pos == s.size();
}

constexpr micros_t max_micros = UINT64_MAX;

bool expect(const std::string &s, size_t *pos, const char *chars) {
    if (*pos >= s.size() || std::string_view(chars).find(s[*pos]) == std::string_view::npos)
        return false;
    ++*pos;
    return true;
}

}  // namespace

bool parse_time(const std::string &text, micros_t *out) {
    size_t pos = 0;
    uint64_t seconds, micros;
    if (number(text, &pos, 0, &seconds) && (pos == text.size() || text[pos] == '.')) {
        if (!fraction(text, &pos, &micros)) return false;
        // Past what a micros_t holds: an error, not a time wrapped round.
        if (seconds > (max_micros - micros) / 1000000) return false;
        *out = seconds * 1000000 + micros;
        return true;
    }
    pos = 0;
    uint64_t year, month, day, hour, minute, second = 0;
    micros = 0;
    if (!number(text, &pos, 4, &year) || !expect(text, &pos, "-") ||
        !number(text, &pos, 2, &month) || !expect(text, &pos, "-") ||
        !number(text, &pos, 2, &day) || !expect(text, &pos, " T") ||
        !number(text, &pos, 2, &hour) || !expect(text, &pos, ":") ||
        !number(text, &pos, 2, &minute))
        return false;
    if (pos < text.size()) {
        if (!expect(text, &pos, ":") || !number(text, &pos, 2, &second) ||
            !fraction(text, &pos, &micros))
            return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    struct tm tm = {};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // mktime normalises: 2026-02-30 would silently become March.
    if (t == static_cast<time_t>(-1) || t < 0 || tm.tm_mday != static_cast<int>(day) ||
        tm.tm_mon != static_cast<int>(month) - 1)
        return false;
    *out = static_cast<uint64_t>(t) * 1000000 + micros;
    return true;
}

filter::~filter() {
    for (auto &re : greps_) regfree(re.get());
}

bool filter::add_grep(const std::string &expression, std::string *error) {
    auto re = std::make_unique<regex_t>();
    int rc = regcomp(re.get(), expression.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char text[256];
        regerror(rc, re.get(), text, sizeof text);
        *error = text;
        return false;
    }
    greps_.push_back(std::move(re));
    return true;
}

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
        for (const auto &pattern : tags) any = any || fnmatch(pattern.c_str(), tag.c_str(), 0) == 0;
        if (!any) return false;
    }
    if (!greps_.empty()) {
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
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    auto now =
        static_cast<micros_t>(ts.tv_sec) * 1000000 + static_cast<micros_t>(ts.tv_nsec) / 1000;
    micros_t past = f.until + 1000000;
    return now >= past ? 0 : static_cast<int64_t>((past - now + 999) / 1000);
}

}  // namespace trelvo_cat
