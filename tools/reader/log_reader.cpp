// SPDX-License-Identifier: MIT
// Tracking the files of the operands and merging their records by time stamp:
// a k-way merge over the files that have a record ready, so memory stays one
// buffer per file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "files.h"
#include "reader_impl.h"

namespace trelvo_cat {
namespace {

head head_of(source *s) {
    const record &r = s->current();
    return {r.seconds, r.micros, r.pid, r.tid, s};
}

// The files' order, for records alike up to their thread: rare, so out of
// the way of the comparison that runs for every record.
[[gnu::noinline]] bool file_before(const head &a, const head &b) {
    return a.s->rank_parts < b.s->rank_parts;
}

[[gnu::always_inline]] inline bool before(const head &a, const head &b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.micros != b.micros) return a.micros < b.micros;
    if (a.pid != b.pid) return a.pid < b.pid;
    if (a.tid != b.tid) return a.tid < b.tid;
    return file_before(a, b);
}

// Restores the heap (earliest on top) after its top changed.
void sift_down(std::vector<head> &heap) {
    size_t n = heap.size();
    size_t i = 0;
    head moving = heap[0];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
        if (!before(heap[child], moving)) break;
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = moving;
}

source::rank_key rank_of(const std::string &path, uint64_t sequence) {
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(path)
                                                       : std::string_view(path).substr(slash + 1);
    file_name n;
    if (parse_file_name(base, &n)) return {0, n.pid, n.generation, n.tid, sequence};
    return {1, 0, 0, 0, sequence};
}

// Descriptors left for what is no log file: the standard streams, the
// output, inotify, directories being read, the forwarder's connection and
// state file.
constexpr size_t reserved_fds = 64;
constexpr size_t min_open = 8;
// How far down the least recently used files parking looks for one it may
// close.
constexpr size_t park_search = 256;

size_t file_budget() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024 - reserved_fds;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > SIZE_MAX / 2) return SIZE_MAX / 2;
    size_t limit = static_cast<size_t>(rl.rlim_cur);
    return limit > reserved_fds + min_open ? limit - reserved_fds : min_open;
}

}  // namespace

directory::~directory() {
    if (fd >= 0) close(fd);
}

log_reader::impl::impl(reader_options o) : options(std::move(o)), max_open(file_budget()) {}

log_reader::impl::~impl() {
    sources.clear();
    directories.clear();
    if (inotify_fd >= 0) close(inotify_fd);
}

void log_reader::impl::activate(source *s) {
    if (s->active != source::npos) return;
    s->active = active.size();
    active.push_back(s);
}

void log_reader::impl::deactivate(source *s) {
    if (s->active == source::npos) return;
    size_t i = s->active;
    active[i] = active.back();
    active[i]->active = i;
    active.pop_back();
    s->active = source::npos;
}

void log_reader::impl::wake(source *s) {
    s->touch();
    activate(s);
}

bool log_reader::impl::make_room(bool force) {
    if (!force && open_count < max_open) return true;
    // A file is parked only where opening it again by its name finds it:
    // not deleted, and while following, read to its end as it is now (what
    // is read stays in its buffer; an event for it since makes it unread),
    // or with nothing read and not delivered (more files than descriptors
    // must be read somehow).  A rotation may rename it meanwhile (it is
    // found by identity) or delete it: then what was not read is lost, and
    // said.
    size_t looked = 0;
    for (auto it = lru.end(); it != lru.begin() && looked < park_search; ++looked) {
        --it;
        source *v = *it;
        if (v->gone || (v->dir == nullptr && !v->operand)) continue;
        bool unread = false;  // it holds more than was read
        if (options.follow) {
            struct stat st;
            if (fstat(v->fd(), &st) != 0) continue;
            unread = !v->read_up() || static_cast<uint64_t>(st.st_size) != v->read_end();
            if (unread && !v->empty()) continue;
        }
        lru.erase(it);
        v->grew_parked = unread;
        v->park();
        --open_count;
        return true;
    }
    return false;
}

int log_reader::impl::open_in(directory *dir, const char *name, struct stat *st) {
    make_room(false);
    int fd = open_log_in_directory(dir->fd, name, st);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && make_room(true))
        fd = open_log_in_directory(dir->fd, name, st);
    return fd;
}

void log_reader::impl::no_fd(const std::string &path, int error) {
    if (options.read_error && no_fd_said.insert(path).second) options.read_error(path, error);
}

bool log_reader::impl::reopen(source *s) {
    struct stat st;
    int fd = -1;
    if (s->dir != nullptr) {
        fd = open_in(s->dir, s->name.c_str(), &st);
    } else if (s->operand) {
        make_room(false);
        fd = open_log_file(s->path(), &st);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && make_room(true))
            fd = open_log_file(s->path(), &st);
    } else {
        errno = ENOENT;
    }
    if (fd >= 0 && file_identity{st.st_dev, st.st_ino} != s->id()) {  // another file has its name
        close(fd);
        fd = -1;
        errno = ENOENT;
    }
    if (fd < 0 && errno == ENOENT && !s->operand && relocate(s)) {
        fd = open_in(s->dir, s->name.c_str(), &st);
        if (fd >= 0 && file_identity{st.st_dev, st.st_ino} != s->id()) {
            close(fd);
            fd = -1;
            errno = ENOENT;
        }
    }
    if (fd < 0) return false;
    s->unpark(fd);
    lru.push_front(s);
    s->lru = lru.begin();
    ++open_count;
    return true;
}

bool log_reader::impl::relocate(source *s) {
    directory *dir = s->dir != nullptr ? s->dir : s->home;
    if (dir == nullptr) {
        errno = ENOENT;
        return false;
    }
    auto same = [&](const char *name) {
        struct stat st;
        return fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
               file_identity{st.st_dev, st.st_ino} == s->id();
    };
    // A rotation renames .2.txt to .1.txt: that name first, then the others.
    std::string older = s->name;
    if (older.size() > 6 && older.compare(older.size() - 6, 6, ".2.txt") == 0) {
        older[older.size() - 5] = '1';
        if (same(older.c_str())) {
            set_name(s, dir, older);
            return true;
        }
    }
    int fd = openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool found_it = false;
    std::string name;
    file_name parsed;
    while (struct dirent *e = readdir(d)) {
        if (e->d_ino != s->id().ino || !parse_file_name(e->d_name, &parsed) || !same(e->d_name))
            continue;
        name = e->d_name;
        found_it = true;
        break;
    }
    closedir(d);
    if (!found_it) {
        errno = ENOENT;
        return false;
    }
    set_name(s, dir, name);
    return true;
}

source *log_reader::impl::track(int fd, const struct stat &st, directory *dir,
                                const std::string &name, const std::string &path) {
    if (is_output(st)) {
        close(fd);
        return nullptr;
    }
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto known = by_id.find(key);
    if (known != by_id.end()) {
        close(fd);
        source *s = known->second;
        if (dir != nullptr) set_name(s, dir, name);
        wake(s);
        return s;
    }
    file_identity id{st.st_dev, st.st_ino};
    uint64_t start = options.start_offset ? options.start_offset(id, path) : 0;
    auto s = std::make_unique<source>(fd, id, st.st_uid, path, start);
    s->rank_parts = rank_of(path, sequence++);
    s->expect_pid(s->rank_parts.unnamed == 0, s->rank_parts.pid);
    source *p = s.get();
    make_room(false);
    p->index = sources.size();
    sources.push_back(std::move(s));
    by_id.emplace(key, p);
    lru.push_front(p);
    p->lru = lru.begin();
    ++open_count;
    if (dir != nullptr) set_name(p, dir, name);
    activate(p);
    return p;
}

void log_reader::impl::set_name(source *s, directory *dir, const std::string &name) {
    if (s->dir == dir && s->name == name) return;
    drop_name(s);
    source *&slot = dir->names[name];
    if (slot != nullptr && slot != s) {  // that one was renamed away, or over
        slot->dir = nullptr;
        suspects.insert(slot);
    }
    slot = s;
    s->dir = dir;
    s->home = dir;
    s->name = name;
    s->set_path(join_path(dir->path, name.c_str()));
    s->rank_parts = rank_of(s->path(), s->rank_parts.sequence);
    s->expect_pid(s->rank_parts.unnamed == 0, s->rank_parts.pid);
}

void log_reader::impl::drop_name(source *s) {
    if (s->dir == nullptr) return;
    auto it = s->dir->names.find(s->name);
    if (it != s->dir->names.end() && it->second == s) s->dir->names.erase(it);
    s->dir = nullptr;
}

void log_reader::impl::mark_gone(source *s) {
    s->gone = true;
    ++deletions;
    drop_name(s);
    suspects.erase(s);
    deleted[s->rank_parts.sequence] = s;
    wake(s);
}

void log_reader::impl::check_gone(source *s) {
    if (s->gone) return;
    struct stat st;
    if (!s->parked()) {
        if (fstat(s->fd(), &st) == 0 && st.st_nlink == 0) mark_gone(s);
        return;
    }
    // Parked: only its name can say where it is.
    bool there = false;
    if (s->dir != nullptr)
        there = fstatat(s->dir->fd, s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    else if (s->operand)
        there = lstat(s->path().c_str(), &st) == 0;
    if (there && file_identity{st.st_dev, st.st_ino} == s->id()) return;
    if (!s->operand && relocate(s)) return;  // renamed, not deleted
    // Not known to be deleted (no descriptor to look with): looked at again.
    if (!s->operand && errno != ENOENT) return;
    mark_gone(s);
}

void log_reader::impl::found(directory *dir, const char *name) {
    file_name parsed;
    if (!parse_file_name(name, &parsed)) return;
    struct stat st;
    // A file already open under another name (a rotation renamed it) needs
    // no second open.  The identity is safe to trust: an open file's inode
    // cannot be reused for another.
    bool looked = fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (looked && S_ISREG(st.st_mode)) {
        auto known = by_id.find(std::make_pair(st.st_dev, st.st_ino));
        if (known != by_id.end()) {
            set_name(known->second, dir, name);
            wake(known->second);
            return;
        }
    }
    directory::skipped_file as_seen{};
    if (looked) {
        as_seen = {{st.st_dev, st.st_ino}, st.st_mode, st.st_uid, st.st_nlink};
        auto before = dir->skipped.find(std::string_view(name));
        if (before != dir->skipped.end() && before->second == as_seen) return;  // said already
    }
    int fd = open_in(dir, name, &st);
    if (fd < 0) {
        int error = errno;
        // Vanished, or nothing to read (a link, a FIFO) pass in silence;
        // too many open files (said once), a file that cannot be opened and
        // a second link (which hides the file's records) are worth saying.
        if (error == EMFILE || error == ENFILE) {
            no_fd(join_path(dir->path, name), error);
            return;
        }
        if (error == EINVAL && looked && S_ISREG(as_seen.mode) && as_seen.links > 1) error = EMLINK;
        if (!looked || error == ENOENT || error == EINVAL || error == ELOOP) return;
        dir->skipped[name] = as_seen;
        if (options.skipped) options.skipped(join_path(dir->path, name), error);
        return;
    }
    if (auto before = dir->skipped.find(std::string_view(name)); before != dir->skipped.end())
        dir->skipped.erase(before);
    track(fd, st, dir, name, join_path(dir->path, name));
}

void log_reader::impl::scan(directory *dir) {
    int fd = openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    while (struct dirent *e = readdir(d)) found(dir, e->d_name);
    closedir(d);
}

void log_reader::impl::close_source(source *s, bool report) {
    if (report && options.closed) options.closed(s->id(), s->path(), s->skipped(), s->offset());
    drop_name(s);
    if (s->watch >= 0) {
        file_watches.erase(s->watch);
        if (inotify_fd >= 0) inotify_rm_watch(inotify_fd, s->watch);
    }
    by_id.erase(std::make_pair(s->id().dev, s->id().ino));
    suspects.erase(s);
    deleted.erase(s->rank_parts.sequence);
    deactivate(s);
    if (!s->parked()) {
        lru.erase(s->lru);
        --open_count;
    }
    size_t i = s->index;
    if (i + 1 != sources.size()) {
        std::swap(sources[i], sources.back());
        sources[i]->index = i;
    }
    sources.pop_back();
}

log_reader::log_reader(reader_options options)
    : impl_(std::make_unique<impl>(std::move(options))) {}

log_reader::~log_reader() = default;

bool log_reader::add_directory(const std::string &path) {
    impl &m = *impl_;
    if (m.options.follow && !m.start_following()) return false;
    struct stat st;
    int fd = open_log_directory(path, &st);
    if (fd < 0) return false;
    for (auto &d : m.directories) {
        if (d->id == file_identity{st.st_dev, st.st_ino}) {  // named twice
            close(fd);
            return true;
        }
    }
    auto dir = std::make_unique<directory>();
    dir->fd = fd;
    dir->path = path;
    dir->id = {st.st_dev, st.st_ino};
    directory *p = dir.get();
    m.directories.push_back(std::move(dir));
    // Watch first: what appears while the directory is read is then seen.
    if (m.options.follow && !m.watch_directory(p)) {
        errno = m.failed_error;
        return false;
    }
    m.scan(p);
    return true;
}

bool log_reader::add_file(const std::string &path) {
    impl &m = *impl_;
    if (m.options.follow && !m.start_following()) return false;
    m.make_room(false);
    struct stat st;
    int fd = open_log_file(path, &st);
    if (fd < 0) return false;
    source *s = m.track(fd, st, nullptr, {}, path);
    if (s == nullptr) {
        errno = EEXIST;
        return false;
    }
    if (s->dir == nullptr) s->operand = true;
    if (m.options.follow && s->dir == nullptr && s->watch < 0 && !m.watch_file(s)) {
        errno = m.failed_error;
        return false;
    }
    return true;
}

bool log_reader::deliver(const record_sink &sink) {
    impl &m = *impl_;
    auto &heap = m.heap;
    heap.clear();
    m.any_held = false;
    m.any_busy = false;
    std::vector<source *> ended;
    auto step = [&](source *s) {
        m.used(s);
        for (;;) {
            source::state now = s->next(m.final(s));
            if (uint64_t cut = s->take_cut_unread(); cut != 0 && m.options.cut_unread)
                m.options.cut_unread(s->path(), cut);
            switch (now) {
                case source::state::ready:
                    return true;
                case source::state::waiting:
                    if (s->held())
                        m.any_held = true;
                    else if (s->busy())
                        m.any_busy = true;
                    else
                        m.deactivate(s);  // until it is touched
                    return false;
                case source::state::done:
                case source::state::failed:
                    ended.push_back(s);
                    return false;
                case source::state::need_fd:
                    if (m.reopen(s)) continue;
                    if (errno == EMFILE || errno == ENFILE) {  // tried again at the next call
                        m.no_fd(s->path(), errno);
                        return false;
                    }
                    // Not where it was any more: what was read of it is all,
                    // and what was written to it since is lost.
                    if (s->grew_parked && m.options.lost) m.options.lost(s->path(), s->offset());
                    s->lose();
                    m.mark_gone(s);
                    continue;
            }
            return false;
        }
    };
    std::vector<source *> todo(m.active);
    for (source *s : todo)
        if (step(s)) heap.push_back(head_of(s));
    std::make_heap(heap.begin(), heap.end(),
                   [](const head &a, const head &b) { return before(b, a); });
    bool completed = true;
    while (!heap.empty()) {
        source *top = heap.front().s;
        if (!sink(top->current())) {
            completed = false;  // the record stays, to come again
            break;
        }
        top->consume();
        if (step(top)) {
            heap.front() = head_of(top);
        } else {
            heap.front() = heap.back();
            heap.pop_back();
            if (heap.empty()) break;
        }
        sift_down(heap);
    }
    for (source *s : ended) {
        if (s->error() != 0 && m.options.read_error) m.options.read_error(s->path(), s->error());
        m.close_source(s, s->error() == 0);
    }
    return completed;
}

bool log_reader::finish(const record_sink &sink) {
    impl &m = *impl_;
    m.finishing = true;
    for (auto &s : m.sources) m.wake(s.get());
    if (!deliver(sink)) return false;
    while (!m.sources.empty()) m.close_source(m.sources.back().get(), true);
    return true;
}

uint64_t log_reader::deletions() const {
    return impl_->deletions;
}

size_t log_reader::open_files() const {
    return impl_->open_count;
}

std::string cut_unread_message(std::string_view path, uint64_t bytes) {
    constexpr uint64_t record_max = 255;
    uint64_t records = (bytes + record_max - 1) / record_max;
    std::string text(path);
    text += ": " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
            " cut off in place before they were read (at least " + std::to_string(records) +
            (records == 1 ? " record)" : " records)");
    return text;
}

}  // namespace trelvo_cat
