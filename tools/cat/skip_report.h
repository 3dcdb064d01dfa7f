// SPDX-License-Identifier: MIT
// Saying which log files are not read (another user's 0600 file, a second
// hard link, one deleted before it could be read): printing them and
// forwarding them alike.
#ifndef TRELVO_CAT_SKIP_REPORT_H
#define TRELVO_CAT_SKIP_REPORT_H

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace trelvo_cat {

// The log files in directories that are not read: one line for those of
// the first reading (a count and the first names), then one line each.
class skip_report {
  public:
    void add(std::string_view path, int error) {
        const char *why = error == EMLINK ? "a second hard link" : strerror(error);
        if (following_) {
            fprintf(stderr, "trelvo-cat: %.*s: %s, not read\n", static_cast<int>(path.size()),
                    path.data(), why);
            return;
        }
        if (++count_ > named) return;
        if (!names_.empty()) names_ += ", ";
        names_.append(path).append(" (").append(why).append(")");
    }
    // The first reading is over: says what it skipped.
    void first_done() {
        following_ = true;
        if (count_ == 0) return;
        fprintf(stderr, "trelvo-cat: %llu file%s not read: %s",
                static_cast<unsigned long long>(count_), count_ == 1 ? "" : "s", names_.c_str());
        if (count_ > named)
            fprintf(stderr, ", and %llu more", static_cast<unsigned long long>(count_ - named));
        fputc('\n', stderr);
    }

  private:
    static constexpr uint64_t named = 3;  // names in the line
    uint64_t count_ = 0;                  // files skipped in the first reading
    std::string names_;                   // the first of them, with why
    bool following_ = false;              // past the first reading: said as they come
};

// A file given up for want of descriptors, written to and deleted before it
// could be opened again (log_reader's `lost`).
inline void say_lost(std::string_view path, uint64_t offset) {
    fprintf(stderr,
            "trelvo-cat: %.*s: deleted before it could be read to its end (too many open "
            "files): what it held after offset %llu is lost\n",
            static_cast<int>(path.size()), path.data(), static_cast<unsigned long long>(offset));
}

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_SKIP_REPORT_H
