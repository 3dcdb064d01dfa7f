// SPDX-License-Identifier: MIT
// The forwarder's side of the spool: a deleted file whose records were not
// all acknowledged goes there, and is known by its place there from then
// on (in the positions, the queue and the state), so that a new file that
// reuses its inode is never taken for it and a restart finds it.
#include <sys/stat.h>

#include <cstdio>

#include "forward.h"
#include "spool.h"

namespace trelvo_fwd {

forwarder::file_map::iterator forwarder::forget_locked(file_map::iterator i) {
    if (i->first.first == spool_device) spool_done_.push_back(i->first.second);
    return files_.erase(i);
}

bool forwarder::load_spool(std::string &error) {
    if (state_path_.empty()) return true;
    spool_ = std::make_unique<spool>(state_path_ + ".spool");
    std::vector<std::string> notes;
    if (!spool_->load(error, notes)) return false;
    for (const std::string &note : notes) fprintf(stderr, "trelvo-cat: %s\n", note.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[key, p] : files_)
        if (key.first == spool_device) spool_->serial_at_least(key.second);
    for (spool_file &f : spool_->files()) {
        // Where the state stands in it: under its place in the spool once a
        // state was written after it was spooled, else under the deleted
        // file's identity (if the state knew the file), else at what had not
        // arrived when it was spooled.
        std::pair<uint64_t, uint64_t> key{spool_device, f.serial};
        uint64_t confirmed = f.begin;
        auto known = files_.find(key);
        if (known == files_.end()) {
            auto before = files_.find({f.device, f.inode});
            if (before != files_.end() && (!before->second.first.known() || !f.first.known() ||
                                           before->second.first == f.first)) {
                confirmed = before->second.confirmed;
                files_.erase(before);
            }
        } else {
            confirmed = known->second.confirmed;
        }
        position &p = files_[key];
        f.next = std::max(confirmed, f.begin);
        p.confirmed = p.offered = f.next;
        p.seen = true;
        p.name = p.said_name = f.name;
        p.first = f.first;
        if (f.next >= f.end) {
            f.done = true;
            forget_locked(files_.find(key));
        }
    }
    state_dirty_ = true;
    return true;
}

bool forwarder::spool_deleted(const trelvo_cat::file_identity &id, std::string_view path,
                              uid_t owner, int fd, uint64_t size, bool closing) {
    struct stat st;
    if (spool_ == nullptr || fd < 0 || fstat(fd, &st) != 0 || st.st_nlink != 0) return false;
    flush();
    std::pair<uint64_t, uint64_t> key{id.dev, id.ino};
    spool_file meta;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto i = files_.find(key);
        if (i == files_.end() || i->second.confirmed >= size) return false;  // nothing waits
        meta.begin = i->second.confirmed;
        meta.next = i->second.offered;
        meta.first = i->second.first;
    }
    meta.device = key.first;
    meta.inode = key.second;
    meta.owner = owner;
    meta.name = path;
    std::string error;
    if (!spool_->add(meta, fd, size, error)) {
        // Once while it keeps failing (a full file system): the file is
        // then held as without a spool.
        if (!error.empty() && !spool_failing_)
            fprintf(stderr, "trelvo-cat: cannot write the spool: %s\n", error.c_str());
        spool_failing_ = !error.empty();
        return false;
    }
    if (spool_failing_) fprintf(stderr, "trelvo-cat: spool written again\n");
    spool_failing_ = false;
    last_position_ = nullptr;
    std::pair<uint64_t, uint64_t> place{spool_device, meta.serial};
    std::lock_guard<std::mutex> lock(mutex_);
    auto i = files_.find(key);
    if (i == files_.end()) {  // everything arrived meanwhile
        spool_done_.push_back(meta.serial);
        return false;
    }
    position p = std::move(i->second);
    files_.erase(i);
    p.seen = true;
    spool_file *f = spool_->find(meta.serial);
    if (closing || f->next >= f->end) {
        f->done = true;  // nothing more to offer of it
        p.closed = true;
    }
    for (pending &e : queue_)
        if (e.file == key) e.file = place;
    for (pending &e : pending_)
        if (e.file == key) e.file = place;
    if (p.closed && p.confirmed == p.offered)
        spool_done_.push_back(meta.serial);
    else
        files_.emplace(place, std::move(p));
    state_dirty_ = true;
    return true;
}

bool forwarder::deliver_spool(const trelvo_cat::record_sink &sink) {
    if (spool_ == nullptr) return true;
    return spool_->deliver(sink, [this](const spool_file &f) {
        file_closed(spool_device, f.serial);  // the spool file goes once they arrived
    });
}

uint64_t forwarder::spool_unsent() const {
    return spool_ == nullptr ? 0 : spool_->unsent();
}

void forwarder::limit_spool(uint64_t limit) {
    if (spool_ == nullptr) return;
    spool_->limit(limit, [&](const spool_file &f, uint64_t records) {
        fprintf(stderr,
                "trelvo-cat: more than %llu bytes unsent in deleted files: dropped %llu records "
                "of %s\n",
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(records),
                f.name.c_str());
        file_closed(spool_device, f.serial);
    });
}

}  // namespace trelvo_fwd
