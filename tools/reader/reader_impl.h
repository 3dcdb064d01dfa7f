// SPDX-License-Identifier: MIT
// What the merge (log_reader.cpp) and the follower (follow.cpp) share.
#ifndef TRELVO_CAT_READER_IMPL_H
#define TRELVO_CAT_READER_IMPL_H

#include <sys/stat.h>

#include <list>
#include <map>
#include <memory>
#include <set>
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

// Nothing here costs more with the number of files that stay quiet: a
// delivery looks only at the files that may have something (`active`), and
// a rotation touches only the files it names.
struct log_reader::impl {
    reader_options options;
    std::vector<std::unique_ptr<directory>> directories;
    std::vector<std::unique_ptr<source>> sources;  // every file tracked, open or parked
    std::map<std::pair<dev_t, ino_t>, source *> by_id;
    uint64_t sequence = 0;                 // files found so far, for the tie-break
    bool finishing = false;                // finish(): every file counts as ended
    bool any_held = false;                 // a record waits for its end to be certain
    bool any_busy = false;                 // a file stopped at its share of reading
    std::vector<head> heap;                // the merge's files with a record ready
    std::vector<source *> active;          // files that may have a record: touched or pending
    std::map<uint64_t, source *> deleted;  // gone files, by sequence (oldest first)
    uint64_t deletions = 0;                // files found gone, ever

    // Descriptors: at most max_open files are open at once; past that the
    // least recently used one that can be opened again is parked.
    size_t max_open = 0;
    size_t open_count = 0;
    std::list<source *> lru;                        // the open files, most recently used first
    std::set<std::string, std::less<>> no_fd_said;  // files "too many open files" was said for

    // Following.
    int inotify_fd = -1;
    std::map<int, directory *> directory_watches;
    std::map<int, source *> file_watches;
    std::set<source *> suspects;        // may have been deleted: a name went away
    bool check_all = false;             // events were lost: look at every file
    const char *failed_call = nullptr;  // the inotify call that could not set following up
    int failed_error = 0;               // and its errno

    explicit impl(reader_options o);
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
    bool final(const source *s) const { return !options.follow || s->gone || finishing; }
    bool is_output(const struct stat &st) const {
        return options.has_output && options.output == file_identity{st.st_dev, st.st_ino};
    }

    // The list of files to look at.
    void wake(source *s);  // s may have new data
    void activate(source *s);
    void deactivate(source *s);

    // Descriptors.
    // s was just read.  The order matters only once files have to be
    // parked: below that it would cost a list move per record for nothing.
    void used(source *s) {
        if (sources.size() > max_open && !s->parked() && s->lru != lru.begin())
            lru.splice(lru.begin(), lru, s->lru);
    }
    bool make_room(bool force);  // parks one file unless below the limit
    bool reopen(source *s);      // false: it cannot be read any more (errno)
    // A parked file no longer at its name: looks for it by identity in the
    // directory it was in (a rotation renamed it); true when found (its
    // name is then set), false with errno set when it is not there.
    bool relocate(source *s);
    int open_in(directory *dir, const char *name, struct stat *st);
    void no_fd(const std::string &path, int error);  // says it once

    // Deleted files.
    void check_gone(source *s);
    void mark_gone(source *s);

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
