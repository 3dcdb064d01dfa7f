// SPDX-License-Identifier: MIT
// Which records to show: every option must hold, any of a repeated one.
#ifndef TRELVO_CAT_FILTER_H
#define TRELVO_CAT_FILTER_H

#include <regex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_reader.h"

namespace trelvo_cat {

// A point in time in microseconds since the Epoch.
using micros_t = uint64_t;

// What a time is read against: the present, and whether dates and times of
// day are UTC rather than local.
struct time_context {
    micros_t now = 0;
    bool utc = false;
};

// T: epoch seconds with an optional fraction ("1797959629", "@1797959629.2");
// a date and time "YYYY-MM-DD[ T]HH:MM[:SS[.ffffff]]", a date alone (its
// midnight) or a time alone (today), local unless ctx.utc or followed by
// " UTC"; "now", "today", "yesterday", "tomorrow" (midnight); or a time
// relative to now, "-1h", "+30min", "-1h 30min", "2d ago" (units us, ms, s,
// min, h, d, w, M, y and their long names).  False when T is none of them.
bool parse_time(const std::string &text, const time_context &ctx, micros_t *out);

class filter {
  public:
    filter() = default;
    ~filter();
    filter(const filter &) = delete;
    filter &operator=(const filter &) = delete;

    std::vector<uint64_t> pids;
    std::vector<uint64_t> tids;
    std::vector<std::string> tags;  // fnmatch patterns
    bool has_since = false, has_until = false;
    micros_t since = 0, until = 0;  // both inclusive

    // False with a message in *error when the expression is invalid.
    bool add_grep(const std::string &expression, bool ignore_case, std::string *error);
    bool matches(const record &r);

  private:
    std::vector<std::unique_ptr<regex_t>> greps_;
    std::string message_;  // NUL-terminated copy for regexec
};

// While following: the milliseconds until no record written from then on
// can pass --until (records are stamped as they are written; a second
// more for those being written when it passes); 0 once that is so; -1
// without --until.
int64_t ms_until_past(const filter &f);

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_FILTER_H
