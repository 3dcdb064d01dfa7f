// SPDX-License-Identifier: MIT
// What the merge (log_reader.cpp) and the follower (follow.cpp) share.
#ifndef TRELVO_CAT_READER_IMPL_H
#define TRELVO_CAT_READER_IMPL_H

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log_reader.h"
#include "source.h"

// std::map rather than a hash table: the hash tables' rehash policy calls
// floor(), which on the soft-float target would make the program need libm.

namespace trelvo_cat {

// A file in the merge with the sort key of its current record, kept in the
// heap itself so that comparing needs no visit to the file.
struct head {
    uint64_t seconds;
    uint32_t micros;
    uint32_t rank;
    uint64_t pid;
    uint64_t tid;
    source *s;
};

// A directory operand.
struct directory {
    int fd = -1;
    std::string path;
    file_identity id;
    int watch = -1;                                      // its inotify watch, -1 for none
    std::map<std::string, source *, std::less<>> names;  // the files seen in it, by name
    // The files skipped (and said) by name, as they were then: looked at
    // again only when they changed.
    struct skipped_file {
        file_identity id;
        mode_t mode;
        uid_t uid;
        nlink_t links;
        bool operator==(const skipped_file &) const = default;
    };
    std::map<std::string, skipped_file, std::less<>> skipped;
    ~directory();
};

struct log_reader::impl {
    reader_options options;
    std::vector<std::unique_ptr<directory>> directories;
    std::vector<std::unique_ptr<source>> sources;  // every open file
    std::map<std::pair<dev_t, ino_t>, source *> by_id;
    uint64_t sequence = 0;     // files found so far, for the tie-break
    bool ranks_stale = false;  // a file came, went or was renamed
    bool finishing = false;    // finish(): every file counts as ended
    bool any_held = false;     // a record waits for its end to be certain
    std::vector<head> heap;    // the merge's files with a record ready

    // Following.
    int inotify_fd = -1;
    std::map<int, directory *> directory_watches;
    std::map<int, source *> file_watches;
    bool check_links = false;           // something was deleted: find the files that are gone
    const char *failed_call = nullptr;  // the inotify call that could not set following up
    int failed_error = 0;               // and its errno

    explicit impl(reader_options o) : options(std::move(o)) {}
    ~impl();

    // Starts tracking an open file (or, when its identity is known, only
    // notes its new name).  Takes fd over.
    source *track(int fd, const struct stat &st, directory *dir, const std::string &name,
                  const std::string &path);
    void scan(directory *dir);
    void found(directory *dir, const char *name);  // a name in dir to look at
    void set_name(source *s, directory *dir, const std::string &name);
    void drop_name(source *s);
    void close_source(source *s, bool report);
    void update_ranks();
    bool final(const source *s) const { return !options.follow || s->gone || finishing; }
    bool is_output(const struct stat &st) const {
        return options.has_output && options.output == file_identity{st.st_dev, st.st_ino};
    }

    // follow.cpp
    bool start_following();
    bool watch_directory(directory *dir);
    bool watch_file(source *s);
    bool follow_failure(const char *call);  // notes errno's failure of call; false
    void read_events();
    void find_gone();
};

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_READER_IMPL_H
