// SPDX-License-Identifier: MIT
// What the reader holds only through descriptors: deleted files not read to
// their end, which a follower that cannot hand records on lets pile up.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "reader_impl.h"
#include "record.h"

namespace trelvo_cat {

std::vector<log_reader::deleted_file> log_reader::deleted_files() const {
    std::vector<deleted_file> out;
    for (const auto &[sequence, s] : impl_->deleted) {
        struct stat st;
        if (s->parked() || fstat(s->fd(), &st) != 0) continue;
        out.push_back({s->id(), s->path(), s->offset(), static_cast<uint64_t>(st.st_size)});
    }
    return out;
}

uint64_t log_reader::drop_file(const file_identity &id) {
    impl &m = *impl_;
    auto it = m.by_id.find({id.dev, id.ino});
    if (it == m.by_id.end()) return 0;
    source *s = it->second;
    // Count the record headers in what was not delivered.
    uint64_t records = 0;
    constexpr size_t chunk = 64 * 1024;
    auto buf = std::make_unique<char[]>(chunk);
    std::string line;
    for (uint64_t at = s->offset(); !s->parked();) {
        // A hole holds no header: a planted sparse file costs no read of it.
        off_t data = lseek(s->fd(), static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) break;
        if (static_cast<uint64_t>(data) > at) {
            at = static_cast<uint64_t>(data);
            line.clear();
        }
        ssize_t n = pread(s->fd(), buf.get(), chunk, static_cast<off_t>(at));
        if (n <= 0) break;
        at += static_cast<uint64_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[static_cast<size_t>(i)];
            if (c == '\n') {
                header h;
                if (parse_header(line, &h)) ++records;
                line.clear();
            } else if (line.size() < 160) {  // enough for a header
                line += c;
            }
        }
    }
    m.close_source(s, false);
    return records;
}

void log_reader::let_go(const file_identity &id) {
    auto it = impl_->by_id.find({id.dev, id.ino});
    if (it != impl_->by_id.end()) impl_->close_source(it->second, false);
}

int log_reader::descriptor(const file_identity &id, uid_t *owner) const {
    auto it = impl_->by_id.find({id.dev, id.ino});
    if (it == impl_->by_id.end() || it->second->parked()) return -1;
    *owner = it->second->current().owner;
    return it->second->fd();
}

void log_reader::limit_backlog(
    uint64_t limit, const std::function<void(const deleted_file &, uint64_t records)> &dropped) {
    auto held = deleted_files();
    uint64_t total = 0;
    for (const auto &d : held) total += d.size > d.offset ? d.size - d.offset : 0;
    for (const auto &d : held) {
        if (total <= limit) break;
        uint64_t unread = d.size > d.offset ? d.size - d.offset : 0;
        if (unread == 0) continue;  // read to its end: it closes by itself
        uint64_t records = drop_file(d.id);
        total -= unread;
        dropped(d, records);
    }
}

}  // namespace trelvo_cat
