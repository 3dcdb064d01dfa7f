// SPDX-License-Identifier: MIT
// Tracking the files of the operands and merging their records by time stamp:
// a k-way merge over the files that have a record ready, so memory stays one
// buffer per file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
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
    return {r.seconds, r.micros, s->rank, r.pid, r.tid, s};
}

bool before(const head &a, const head &b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.micros != b.micros) return a.micros < b.micros;
    if (a.pid != b.pid) return a.pid < b.pid;
    if (a.tid != b.tid) return a.tid < b.tid;
    return a.rank < b.rank;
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

}  // namespace

directory::~directory() {
    if (fd >= 0) close(fd);
}

log_reader::impl::~impl() {
    sources.clear();
    directories.clear();
    if (inotify_fd >= 0) close(inotify_fd);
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
        s->touch();
        return s;
    }
    file_identity id{st.st_dev, st.st_ino};
    uint64_t start = options.start_offset ? options.start_offset(id, path) : 0;
    auto s = std::make_unique<source>(fd, id, path, start);
    s->rank_parts = rank_of(path, sequence++);
    source *p = s.get();
    sources.push_back(std::move(s));
    by_id.emplace(key, p);
    if (dir != nullptr) set_name(p, dir, name);
    ranks_stale = true;
    return p;
}

void log_reader::impl::set_name(source *s, directory *dir, const std::string &name) {
    if (s->dir == dir && s->name == name) return;
    drop_name(s);
    source *&slot = dir->names[name];
    if (slot != nullptr && slot != s) slot->dir = nullptr;  // that one was renamed away
    slot = s;
    s->dir = dir;
    s->name = name;
    s->set_path(join_path(dir->path, name.c_str()));
    s->rank_parts = rank_of(s->path(), s->rank_parts.sequence);
    ranks_stale = true;
}

void log_reader::impl::drop_name(source *s) {
    if (s->dir == nullptr) return;
    auto it = s->dir->names.find(s->name);
    if (it != s->dir->names.end() && it->second == s) s->dir->names.erase(it);
    s->dir = nullptr;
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
            known->second->touch();
            return;
        }
    }
    directory::skipped_file as_seen{};
    if (looked) {
        as_seen = {{st.st_dev, st.st_ino}, st.st_mode, st.st_uid, st.st_nlink};
        auto before = dir->skipped.find(std::string_view(name));
        if (before != dir->skipped.end() && before->second == as_seen) return;  // said already
    }
    int fd = open_log_in_directory(dir->fd, name, &st);
    if (fd < 0) {
        int error = errno;
        // Vanished, or nothing to read (a link, a FIFO) pass in silence;
        // too many open files, a file that cannot be opened and a second
        // link (which hides the file's records) are worth saying.
        if ((error == EMFILE || error == ENFILE) && options.read_error) {
            options.read_error(join_path(dir->path, name), error);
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
    auto it = std::find_if(sources.begin(), sources.end(),
                           [s](const std::unique_ptr<source> &p) { return p.get() == s; });
    if (it != sources.end()) sources.erase(it);
    ranks_stale = true;
}

void log_reader::impl::update_ranks() {
    if (!ranks_stale) return;
    std::vector<source *> order;
    order.reserve(sources.size());
    for (auto &s : sources) order.push_back(s.get());
    std::sort(order.begin(), order.end(),
              [](const source *a, const source *b) { return a->rank_parts < b->rank_parts; });
    for (size_t i = 0; i < order.size(); ++i) order[i]->rank = static_cast<uint32_t>(i);
    ranks_stale = false;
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
    struct stat st;
    int fd = open_log_file(path, &st);
    if (fd < 0) return false;
    source *s = m.track(fd, st, nullptr, {}, path);
    if (s == nullptr) {
        errno = EEXIST;
        return false;
    }
    if (m.options.follow && s->dir == nullptr && s->watch < 0 && !m.watch_file(s)) {
        errno = m.failed_error;
        return false;
    }
    return true;
}

bool log_reader::deliver(const record_sink &sink) {
    impl &m = *impl_;
    m.update_ranks();
    auto &heap = m.heap;
    heap.clear();
    m.any_held = false;
    std::vector<source *> ended;
    auto step = [&](source *s) {
        switch (s->next(m.final(s))) {
            case source::state::ready:
                return true;
            case source::state::waiting:
                if (s->held()) m.any_held = true;
                return false;
            case source::state::done:
                if (m.final(s)) ended.push_back(s);
                return false;
            case source::state::failed:
                ended.push_back(s);
                return false;
        }
        return false;
    };
    for (auto &s : m.sources)
        if (step(s.get())) heap.push_back(head_of(s.get()));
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
    for (auto &s : m.sources) s->touch();
    if (!deliver(sink)) return false;
    while (!m.sources.empty()) m.close_source(m.sources.back().get(), true);
    return true;
}

size_t log_reader::open_files() const {
    return impl_->sources.size();
}

}  // namespace trelvo_cat
