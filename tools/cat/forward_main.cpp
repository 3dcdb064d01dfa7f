// SPDX-License-Identifier: MIT
// The forwarding loop: the reader follows the files, the forwarder takes
// their records while the collector is there; while it is not, the reader
// keeps watching, so files that rotate meanwhile stay open and nothing in
// them is lost, up to the backlog limit.
#include "forward_main.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "forward.h"
#include "collectors.h"
#include "skip_report.h"

namespace trelvo_fwd {
namespace {

constexpr int grace_ms = 3000;  // after SIGTERM, for handing over what was read

volatile sig_atomic_t stop_requested = 0;
int wake_pipe[2] = {-1, -1};
forwarder *running = nullptr;  // for the alarm that ends the grace period

void on_stop(int) {
    int saved = errno;
    if (!stop_requested) {
        stop_requested = 1;
        alarm(grace_ms / 1000);
    }
    ssize_t ignored = write(wake_pipe[1], "", 1);
    (void)ignored;
    errno = saved;
}

void on_alarm(int) {
    if (running != nullptr) running->abandon();
}

void install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait inside the transport must see the signal
    sigaction(sig, &sa, nullptr);
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return syslog_hostname(name);
}

// With a state, deleted files whose records were not all acknowledged go
// to the spool (and are let go); past the limit, the oldest records of the
// spool and then of the deleted files still held are given up.
void enforce_backlog(trelvo_cat::log_reader &reader, forwarder &f, uint64_t limit) {
    if (f.spooling()) {
        for (const auto &d : reader.deleted_files()) {
            uid_t owner = 0;
            int fd = reader.descriptor(d.id, &owner);
            if (f.spool_deleted(d.id, d.path, owner, fd, d.size, false)) reader.let_go(d.id);
        }
        f.limit_spool(limit);
    }
    uint64_t spooled = f.spool_unsent();
    reader.limit_backlog(
        limit > spooled ? limit - spooled : 0,
        [&](const trelvo_cat::log_reader::deleted_file &d, uint64_t records) {
            f.file_closed(d.id.dev, d.id.ino);
            fprintf(
                stderr,
                "trelvo-cat: more than %llu bytes unsent in deleted files: dropped %llu records "
                "of %s\n",
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(records),
                d.path.c_str());
        });
}

}  // namespace

bool parse_size(const char *text, uint64_t &out) {
    if (*text < '0' || *text > '9') return false;
    uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    int shift = 0;
    if (*p == 'K' || *p == 'k') shift = 10;
    if (*p == 'M') shift = 20;
    if (*p == 'G') shift = 30;
    if (shift != 0) ++p;
    if (*p != '\0' || (shift != 0 && v > (UINT64_MAX >> shift))) return false;
    out = v << shift;
    return true;
}

int run_forwarder(const forward_settings &settings, trelvo_cat::filter &filt,
                  const std::function<size_t(trelvo_cat::log_reader &)> &add_operands) {
    std::string error;
    std::string host = settings.hostname.empty() ? host_name() : settings.hostname;
    std::vector<collector> members;
    // The certificates and key are read once, before anything is sent: a
    // key that others may read, say, stops the forwarder here.
    std::shared_ptr<tls_client> tls;
    std::vector<collector_address> addresses(settings.urls.size());
    for (size_t i = 0; i < settings.urls.size(); ++i) {
        if (!parse_collector(settings.urls[i], addresses[i], error)) {
            fprintf(stderr, "trelvo-cat: %s\n", error.c_str());
            return 2;
        }
    }
    // The same collector twice would get twice its share and two holds of
    // its own: it is said, and counted once.
    std::vector<std::string> urls = settings.urls;
    if (urls.size() > 1) {
        std::vector<std::vector<std::string>> endpoints;
        for (const collector_address &a : addresses) endpoints.push_back(collector_endpoints(a));
        std::vector<bool> drop(urls.size(), false);
        for (const repeated_collector &r : repeated_collectors(urls, endpoints)) {
            if (r.endpoint.empty())
                fprintf(stderr, "trelvo-cat: collector %s given twice: counted once\n",
                        urls[r.index].c_str());
            else
                fprintf(stderr, "trelvo-cat: collector %s is the same as %s (%s): counted once\n",
                        urls[r.index].c_str(), urls[r.same_as].c_str(), r.endpoint.c_str());
            drop[r.index] = true;
        }
        std::vector<std::string> kept;
        std::vector<collector_address> kept_addresses;
        for (size_t i = 0; i < urls.size(); ++i) {
            if (drop[i]) continue;
            kept.push_back(urls[i]);
            kept_addresses.push_back(addresses[i]);
        }
        urls.swap(kept);
        addresses.swap(kept_addresses);
    }
    for (size_t i : rendezvous_order(host, urls)) {
        const collector_address &where = addresses[i];
        if (where.tls && tls == nullptr &&
            (tls = make_tls_client(settings.tls, error)) == nullptr) {
            fprintf(stderr, "trelvo-cat: %s\n", error.c_str());
            return 1;
        }
        std::shared_ptr<tls_client> own = where.tls ? tls : nullptr;
        members.push_back({urls[i], where.relp ? make_relp_transport(where, relp_last_txnr, own)
                                               : make_tcp_transport(where, own)});
    }
    std::string label = members.empty() ? std::string() : members[0].url;
    for (size_t i = 1; i < members.size(); ++i) label += " " + members[i].url;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "trelvo-cat: %s\n", strerror(errno));
        return 1;
    }
    forwarder f(make_collector_set(std::move(members)), {host, settings.sd_id}, label,
                settings.state, wake_pipe[1]);
    f.set_max_message(static_cast<size_t>(settings.max_message));
    if (!f.load_state(error) || !f.load_spool(error)) {
        fprintf(stderr, "trelvo-cat: %s\n", error.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // Only the sender takes the alarm (its waits are what it must cut short).
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_set, nullptr);
    running = &f;
    install(SIGTERM, on_stop);
    install(SIGINT, on_stop);
    install(SIGHUP, on_stop);  // a closed terminal or a supervisor: end as for SIGTERM
    install(SIGALRM, on_alarm);

    int status = 0;
    trelvo_cat::reader_options options;
    options.follow = true;
    options.start_offset = [&f](const trelvo_cat::file_identity &id, std::string_view path) {
        return f.start_offset(id.dev, id.ino, path);
    };
    trelvo_cat::log_reader *reading = nullptr;
    options.closed = [&f, &reading](const trelvo_cat::file_identity &id, std::string_view path,
                                    uint64_t skipped, uint64_t end) {
        f.file_closed(id.dev, id.ino);
        // Read to its end, deleted, and not all of it acknowledged yet.
        if (f.spooling() && reading != nullptr) {
            uid_t owner = 0;
            int fd = reading->descriptor(id, &owner);
            f.spool_deleted(id, path, owner, fd, end, true);
        }
        if (skipped != 0)
            fprintf(stderr, "trelvo-cat: %.*s: %llu %s skipped\n", static_cast<int>(path.size()),
                    path.data(), static_cast<unsigned long long>(skipped),
                    skipped == 1 ? "line" : "lines");
    };
    options.cut_unread = [&status](std::string_view path, uint64_t bytes) {
        fprintf(stderr, "trelvo-cat: %s\n", trelvo_cat::cut_unread_message(path, bytes).c_str());
        status = 1;
    };
    // Files not read are said as without --forward, and fail the exit status.
    trelvo_cat::skip_report skips;
    options.skipped = [&status, &skips](std::string_view path, int err) {
        skips.add(path, err);
        status = 1;
    };
    options.lost = [&status](std::string_view path, uint64_t offset) {
        trelvo_cat::say_lost(path, offset);
        status = 1;
    };
    options.read_error = [&status](std::string_view path, int err) {
        fprintf(stderr, "trelvo-cat: %.*s: %s\n", static_cast<int>(path.size()), path.data(),
                strerror(err));
        status = 1;
    };
    trelvo_cat::log_reader reader(options);
    reading = &reader;
    if (add_operands(reader) == 0) return 1;
    skips.first_done();
    f.files_listed();
    if (!settings.state.empty() && !f.save_state()) return 1;

    f.start();

    // A delivery is cut into short runs, so the files that appear meanwhile
    // are opened (by wait()) before a quick rotation deletes them.
    constexpr int run_limit = 512;
    int in_run = 0;
    bool queue_full = false;
    trelvo_cat::record_sink sink = [&](const trelvo_cat::record &r) {
        if (stop_requested || ++in_run > run_limit) return false;
        if (!filt.matches(r)) {
            if (r.begin == 0) f.first_record(r);
            return true;
        }
        if (f.offer(r)) return true;
        queue_full = true;
        return false;
    };
    // Records are delivered at most every batch_ms: a wake-up per record
    // written would cost more than the record.  New files are opened at
    // every wake-up all the same (in wait()), so none is missed.
    constexpr int batch_ms = 10;
    // What deleted files hold grows with a deletion; a deleted file still
    // written to is looked at this often.
    constexpr int backlog_check_ms = 1000;
    bool more = true;  // something may wait to be delivered
    // The queue was full: nothing is delivered (no file looked at) until the
    // sender has taken some of it and says so through the pipe.  During an
    // outage the reader then only opens the files that appear.
    bool blocked = false;
    int64_t next_delivery = 0;
    uint64_t deletions_seen = 0;
    int64_t next_backlog_check = 0;
    while (!stop_requested) {
        int64_t now = monotonic_ms();
        // Past --until nothing new can pass: one more delivery, and done.
        int64_t until = trelvo_cat::ms_until_past(filt);
        if (until == 0) more = true;
        if (more && !blocked && now >= next_delivery) {
            in_run = 0;
            queue_full = false;
            // What the spool holds goes first: it is older than what the
            // files hold.
            bool all = f.deliver_spool(sink) && reader.deliver(sink);
            f.flush();
            if (until == 0 && all) break;
            // Cut short by the run limit: go on at once; a full queue wakes
            // us through the pipe when it has room.
            more = !all && !queue_full;
            blocked = queue_full;
            next_delivery = more ? now : now + batch_ms;
        }
        if (reader.deletions() != deletions_seen || now >= next_backlog_check) {
            deletions_seen = reader.deletions();
            next_backlog_check = now + backlog_check_ms;
            enforce_backlog(reader, f, settings.max_backlog);
        }
        int timeout = f.save_state_when_due(now);
        if (more && !blocked) {
            int next = static_cast<int>(next_delivery > now ? next_delivery - now : 0);
            if (timeout < 0 || next < timeout) timeout = next;
        }
        if (until > 0 && (timeout < 0 || until < timeout))
            timeout = static_cast<int>(std::min<int64_t>(until, 3600000));
        auto woken = reader.wait(wake_pipe[0], timeout);
        if (woken != trelvo_cat::log_reader::woken::timeout) more = true;
        char drained[64];
        bool room = woken == trelvo_cat::log_reader::woken::extra;
        while (read(wake_pipe[0], drained, sizeof drained) > 0) room = true;
        if (room) {
            blocked = false;
        } else if (blocked && woken == trelvo_cat::log_reader::woken::files) {
            // Written to while nothing can be sent: new files are opened at
            // most every batch_ms, not at every write.
            timespec nap{0, batch_ms * 1000000L};
            nanosleep(&nap, nullptr);  // a signal cuts it short
        }
    }
    // What deleted files hold goes to the spool before the end.
    enforce_backlog(reader, f, settings.max_backlog);
    bool all = f.finish(monotonic_ms() + grace_ms);
    running = nullptr;
    return all ? status : 1;
}

}  // namespace trelvo_fwd
