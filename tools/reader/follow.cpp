// SPDX-License-Identifier: MIT
// Following: inotify says which files changed, appeared, moved or went away.
// Events only say where to look; what counts is each file's identity and
// what its descriptor reads, so a late or lost event costs a look, never a
// record.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "files.h"
#include "reader_impl.h"

namespace trelvo_cat {
namespace {

// A record whose end is not certain yet is delivered after this long.
constexpr int hold_ms = 20;

constexpr uint32_t directory_events =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_DELETE | IN_ONLYDIR;
constexpr uint32_t file_events = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The watch goes on the inode behind fd, so it is the one opened.
int add_watch(int inotify_fd, int fd, const std::string &path, uint32_t mask) {
    std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    int wd = inotify_add_watch(inotify_fd, by_fd.c_str(), mask);
    if (wd < 0 && errno == ENOENT)  // no /proc
        wd = inotify_add_watch(inotify_fd, path.c_str(), mask | IN_DONT_FOLLOW);
    return wd;
}

}  // namespace

bool log_reader::impl::follow_failure(const char *call) {
    if (failed_call == nullptr) {
        failed_call = call;
        failed_error = errno;
    }
    return false;
}

bool log_reader::impl::start_following() {
    if (inotify_fd >= 0) return true;
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return inotify_fd >= 0 || follow_failure("inotify_init1");
}

bool log_reader::impl::watch_directory(directory *dir) {
    dir->watch = add_watch(inotify_fd, dir->fd, dir->path, directory_events);
    if (dir->watch < 0) return follow_failure("inotify_add_watch");
    directory_watches[dir->watch] = dir;
    return true;
}

bool log_reader::impl::watch_file(source *s) {
    s->watch = add_watch(inotify_fd, s->fd(), s->path(), file_events);
    if (s->watch < 0) return follow_failure("inotify_add_watch");
    file_watches[s->watch] = s;
    return true;
}

const char *log_reader::follow_failed(int *error) const {
    if (error != nullptr) *error = impl_->failed_error;
    return impl_->failed_call;
}

void log_reader::impl::find_gone() {
    std::set<source *> look;
    look.swap(suspects);
    if (check_all) {
        for (auto &s : sources) look.insert(s.get());
        check_all = false;
    }
    for (source *s : look) {
        check_gone(s);
        // Out of sight but still there: it may be deleted later without an
        // event here.
        if (!s->gone && s->dir == nullptr && !s->operand) suspects.insert(s);
    }
}

void log_reader::impl::read_events() {
    alignas(struct inotify_event) char buf[16384];
    bool rescan = false;
    for (;;) {
        ssize_t n = read(inotify_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            p += sizeof *ev + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                rescan = true;
                continue;
            }
            if (auto f = file_watches.find(ev->wd); f != file_watches.end()) {
                source *s = f->second;
                if (ev->mask & IN_IGNORED) {
                    s->watch = -1;
                    file_watches.erase(f);
                    suspects.insert(s);
                    continue;
                }
                if ((ev->mask & IN_MODIFY) && s->parked()) s->grew_parked = true;
                wake(s);
                if (ev->mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF)) suspects.insert(s);
                continue;
            }
            auto d = directory_watches.find(ev->wd);
            if (d == directory_watches.end()) continue;
            directory *dir = d->second;
            if (ev->mask & IN_IGNORED) {  // the directory went away
                dir->watch = -1;
                directory_watches.erase(d);
                check_all = true;
                continue;
            }
            if (ev->len == 0) continue;
            const char *name = ev->name;
            file_name parsed;
            if (!parse_file_name(name, &parsed)) continue;
            if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                auto skipped = dir->skipped.find(std::string_view(name));
                if (skipped != dir->skipped.end()) dir->skipped.erase(skipped);
            }
            auto known = dir->names.find(std::string_view(name));
            source *s = known == dir->names.end() ? nullptr : known->second;
            if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                found(dir, name);
            } else if (ev->mask & IN_MODIFY) {
                if (s != nullptr) {
                    if (s->parked()) s->grew_parked = true;
                    wake(s);
                } else {
                    found(dir, name);
                }
            } else if (ev->mask & IN_MOVED_FROM) {
                if (s != nullptr) {  // moved out of sight, or to a name still to come
                    wake(s);
                    drop_name(s);
                    suspects.insert(s);
                }
            } else if (ev->mask & IN_DELETE) {
                if (s != nullptr) {
                    wake(s);
                    suspects.insert(s);
                }
            }
        }
    }
    if (rescan) {
        // Events were lost: look at everything again.
        for (auto &dir : directories) scan(dir.get());
        for (auto &s : sources) {
            if (s->parked()) s->grew_parked = true;  // it may have
            wake(s.get());
        }
        check_all = true;
    }
    if (check_all || !suspects.empty()) find_gone();
}

log_reader::woken log_reader::wait(int extra_fd, int timeout_ms) {
    impl &m = *impl_;
    struct pollfd fds[2] = {{m.inotify_fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
    int timeout = timeout_ms;
    bool for_hold = false;
    // A file has more to read: only look at what else came, once (a caller
    // that waits again before delivering does not spin).
    bool busy = m.any_busy;
    m.any_busy = false;
    if (busy) {
        timeout = 0;
    } else if (m.any_held && (timeout < 0 || timeout > hold_ms)) {
        timeout = hold_ms;
        for_hold = true;
    }
    int n = poll(fds, extra_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) return woken::files;  // a signal: look again
    if (n == 0) {
        if (busy) return woken::files;
        if (!for_hold) return woken::timeout;
        for (source *s : m.active) s->release_hold();
        return woken::files;
    }
    if (fds[0].revents != 0) m.read_events();
    if (extra_fd >= 0 && fds[1].revents != 0) return woken::extra;
    return woken::files;
}

}  // namespace trelvo_cat
