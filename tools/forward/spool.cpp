// SPDX-License-Identifier: MIT
// The spool's files: written in frames of whole records, read back through
// what is intact, offered record by record, oldest first.
#include "spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "record.h"

namespace trelvo_fwd {
namespace {

// Copies the unsent part of log files into numbered files in one directory and later hands the
// records back in the order of those numbers. add() writes each file as a chain of frames, a text
// header line followed by raw bytes; load() walks the chains to rebuild files_; deliver() reads
// one frame at a time into buffer_ and cuts it into records. Positions (begin, next, end) are
// offsets in the original log, not in the spool file, so a file's frames must follow each other
// without a gap. Delivery deletes nothing: remove() does that, by serial.
constexpr const char *frame_magic = "trelvo-spool 1 ";
// A frame's bytes: large writes, and at most this much read back at once.
constexpr size_t frame_bytes = 256 * 1024;
// A record longer than a frame makes the frame grow up to this; past it, a
// frame ends at a line feed inside the record.
constexpr size_t frame_limit = 16 * 1024 * 1024;
// A frame's header: the numbers and a path.
constexpr size_t header_bytes = 4096 + 256;

// FNV-1a in 64 bits. Passing an earlier result as `h` continues it, so read_frames() can check in
// 64 KiB pieces what frame_header_line() hashed in one call. Changing either constant makes spool
// files already on disk unreadable.
uint64_t fnv1a(const char *p, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
    return h;
}

bool parse_number(const char *&p, uint64_t &v, int base = 10) {
    char *end;
    // strtoull() would skip blanks and take a sign, turning "-1" into the largest number, so the
    // first character has to be a digit.
    if (!((*p >= '0' && *p <= '9') || (base == 16 && *p >= 'a' && *p <= 'f'))) return false;
    // Overflow shows only in errno, which strtoull() does not clear on success.
    errno = 0;
    unsigned long long x = strtoull(p, &end, base);
    if (errno != 0 || end == p) return false;
    v = x;
    p = end;
    return true;
}

// A frame's header line (without its line feed).
struct frame_header {
    spool_file meta;  // device, inode, owner, first, name, begin
    uint64_t length = 0;
    uint64_t hash = 0;
};

bool parse_frame_header(std::string_view line, frame_header &out) {
    size_t magic = strlen(frame_magic);
    if (line.substr(0, magic) != frame_magic) return false;
    // strtoull() needs a terminating NUL, which a view into the read buffer does not have.
    std::string text(line.substr(magic));
    const char *p = text.c_str();
    uint64_t uid;
    // Each `*p++` steps over the one space between fields. On a line that ends early it meets the
    // NUL and the chain stops there, so nothing past the terminator is read.
    if (!parse_number(p, out.meta.device) || *p++ != ' ' || !parse_number(p, out.meta.inode) ||
        *p++ != ' ' || !parse_number(p, uid) || *p++ != ' ' || !parse_number(p, out.meta.begin) ||
        *p++ != ' ' || !parse_number(p, out.length) || *p++ != ' ' ||
        !parse_number(p, out.hash, 16) || *p++ != ' ')
        return false;
    out.meta.owner = static_cast<uid_t>(uid);
    out.meta.first = {};
    if (*p == '-') {
        ++p;
    } else {
        uint64_t length, hash;
        // A length of 0 is refused because an unknown fingerprint is written as "-".
        if (!parse_number(p, length) || length == 0 || length > fingerprint::span || *p++ != ':' ||
            !parse_number(p, hash, 16))
            return false;
        out.meta.first.length = static_cast<uint32_t>(length);
        out.meta.first.hash = hash;
    }
    if (*p++ != ' ') return false;
    // The name is the rest of the line and may contain spaces, so it has to stay the last field.
    out.meta.name = p;
    // Refusing 0 makes every accepted frame move the reader forward; the upper bound keeps a
    // damaged header from making load_current() allocate a huge buffer.
    return out.length != 0 && out.length <= frame_limit;
}

// `begin` is separate from m.begin because each frame names its own offset in the log: for a file
// from 1000 whose first frame holds 500 bytes, the second header says 1500.
std::string frame_header_line(const spool_file &m, uint64_t begin, std::string_view bytes) {
    char head[160];
    int n =
        snprintf(head, sizeof head, "%s%" PRIu64 " %" PRIu64 " %u %" PRIu64 " %zu %016" PRIx64 " ",
                 frame_magic, m.device, m.inode, static_cast<unsigned>(m.owner), begin,
                 bytes.size(), fnv1a(bytes.data(), bytes.size()));
    std::string line(head, static_cast<size_t>(n));
    if (m.first.known()) {
        snprintf(head, sizeof head, "%" PRIu32 ":%016" PRIx64 " ", m.first.length, m.first.hash);
        line += head;
    } else {
        line += "- ";
    }
    // A line feed in the name would end the header early. The cut at 4096 bytes keeps the whole
    // line within header_bytes, on which both add() and read_frames() rely.
    for (char c : m.name.substr(0, 4096)) line += c == '\n' ? '?' : c;
    line += '\n';
    return line;
}

// write() may take only part of the bytes, so it is repeated from where it stopped. A return of 0
// counts as failure, since repeating it might never end.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The end of the file is no error: the result is then true with `got` below `n`, so callers must
// compare the two. False means a read error, with errno still set.
bool pread_all(int fd, char *p, size_t n, uint64_t at, size_t &got) {
    got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

// Where the frame that starts at `at` of buf[0, n) should end: before the
// last header line that is whole in it, so that no record is split; 0 when
// there is none but the first.
size_t cut_before_last_record(const char *buf, size_t n) {
    // For "H1\nm1\nH2\nm2\n", where H1 and H2 are headers, the search from the back passes "m2"
    // and returns 6, the start of H2. An unfinished last line is skipped first, since a header cut
    // in half could not be recognised.
    size_t line_end = n;  // one past the line feed ending the line looked at
    while (line_end > 0 && buf[line_end - 1] != '\n') --line_end;
    while (line_end > 0) {
        size_t start = line_end - 1;
        while (start > 0 && buf[start - 1] != '\n') --start;
        trelvo_cat::header h;
        if (start > 0 &&
            trelvo_cat::parse_header(std::string_view(buf + start, line_end - 1 - start), &h))
            return start;
        line_end = start;
    }
    return 0;
}

// Reads a spool file's frames: calls each(header, offset of its bytes)
// for each intact one, in order.  Returns the offset just past the last
// intact frame.
uint64_t read_frames(int fd, uint64_t size,
                     const std::function<bool(const frame_header &, uint64_t)> &each) {
    // `at` advances only once a frame's hash has matched, so it always marks the end of the intact
    // part. The first bad frame ends the walk, because the place of the next one is known only
    // from the lengths before it.
    uint64_t at = 0;
    uint64_t expect_begin = 0;
    bool first = true;
    spool_file identity;
    std::string head(header_bytes, '\0');
    auto data = std::make_unique<char[]>(64 * 1024);
    while (at < size) {
        size_t got;
        if (!pread_all(fd, head.data(), head.size(), at, got)) break;
        std::string_view view(head.data(), got);
        size_t nl = view.find('\n');
        frame_header h;
        if (nl == std::string_view::npos || !parse_frame_header(view.substr(0, nl), h)) break;
        uint64_t bytes_at = at + nl + 1;
        if (bytes_at + h.length > size) break;
        // All frames must come from the same log file and continue each other: after one with
        // begin 1000 and length 500, only 1500 is accepted.
        if (!first && (h.meta.device != identity.device || h.meta.inode != identity.inode ||
                       h.meta.begin != expect_begin))
            break;
        uint64_t hash = 0xcbf29ce484222325ull;
        bool ok = true;
        for (uint64_t done = 0; done < h.length && ok;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(64 * 1024, h.length - done));
            ok = pread_all(fd, data.get(), want, bytes_at + done, got) && got == want;
            hash = fnv1a(data.get(), got, hash);
            done += got;
        }
        if (!ok || hash != h.hash) break;
        if (first) identity = h.meta;
        first = false;
        expect_begin = h.meta.begin + h.length;
        at = bytes_at + h.length;
        // The callback stops the walk by returning false; its frame is still counted in the
        // result.
        if (!each(h, bytes_at)) break;
    }
    return at;
}

bool parse_serial(const char *name, uint64_t &serial) {
    // Accepts only names that std::to_string() would produce, since load() rebuilds the name from
    // the number. "007", "." and ".." are passed over.
    if (*name < '1' || *name > '9') return false;
    const char *p = name;
    return parse_number(p, serial) && *p == '\0';
}

}  // namespace

spool::spool(std::string dir) : dir_(std::move(dir)) {}

spool::~spool() {
    if (dir_fd_ >= 0) close(dir_fd_);
}

bool spool::open_dir(bool create, std::string &error) {
    if (dir_fd_ >= 0) return true;
    // The second attempt opens the directory the first one created. EEXIST from mkdir() is
    // accepted because another process may have made it in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd_ >= 0) break;
        if (errno != ENOENT || !create) {
            // A missing directory returns false with `error` left empty, which load() takes for an
            // empty spool.
            if (errno != ENOENT) error = dir_ + ": " + strerror(errno);
            return false;
        }
        // Its parent is the state's directory, made before the state was
        // first written.
        if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
            error = dir_ + ": " + strerror(errno);
            return false;
        }
    }
    if (dir_fd_ < 0) {
        error = dir_ + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // The owner is checked on the open descriptor, so it is the same directory that the later
    // openat() and unlinkat() calls use.
    if (fstat(dir_fd_, &st) != 0 || st.st_uid != geteuid()) {
        error = dir_ + ": belongs to another user";
        close(dir_fd_);
        dir_fd_ = -1;
        return false;
    }
    return true;
}

bool spool::load(std::string &error, std::vector<std::string> &notes) {
    files_.clear();
    if (!open_dir(false, error)) return error.empty();
    // closedir() also closes the descriptor it was given, so the listing gets a duplicate and
    // dir_fd_ stays open.
    int listing = dup(dir_fd_);
    DIR *d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (d == nullptr) {
        if (listing >= 0) close(listing);
        error = dir_ + ": " + strerror(errno);
        return false;
    }
    std::vector<uint64_t> serials;
    while (dirent *e = readdir(d)) {
        uint64_t serial;
        if (parse_serial(e->d_name, serial)) serials.push_back(serial);
    }
    closedir(d);
    // readdir() gives no particular order. Sorting as numbers puts 9 before 10, which sorting the
    // names would not.
    std::sort(serials.begin(), serials.end());
    for (uint64_t serial : serials) {
        serial_at_least(serial);
        std::string name = std::to_string(serial);
        std::string path = dir_ + "/" + name;
        // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the S_ISREG
        // check then turns it away.
        fd_guard fd{openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat st;
        if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
            notes.push_back(path + ": " + strerror(errno) + "; left alone");
            continue;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            notes.push_back(path + ": no spool file of this user's; left alone");
            continue;
        }
        uint64_t size = static_cast<uint64_t>(st.st_size);
        spool_file f;
        bool any = false;
        // The first frame supplies the identity and `begin`; each further one only moves `end`.
        uint64_t intact = read_frames(fd.fd, size, [&](const frame_header &h, uint64_t) {
            if (!any) f = h.meta;
            any = true;
            f.end = h.meta.begin + h.length;
            return true;
        });
        if (intact < size)
            notes.push_back(path + ": the last " + std::to_string(size - intact) +
                            " bytes were cut short by a kill or a crash while written; " +
                            (any ? "left out" : "removed"));
        if (!any) {
            unlinkat(dir_fd_, name.c_str(), 0);
            continue;
        }
        f.serial = serial;
        // The spool file does not record how much of it was delivered, so reading starts at its
        // beginning.
        f.next = f.begin;
        files_.push_back(std::move(f));
    }
    return true;
}

// Copies the log's bytes from meta.begin up to `size`. False with an empty `error` means there was
// nothing to spool, such as no complete line; `meta` is changed only on success.
bool spool::add(spool_file &meta, int fd, uint64_t size, std::string &error) {
    error.clear();
    if (size <= meta.begin) return false;
    if (!open_dir(true, error)) {
        if (error.empty()) error = dir_ + ": " + strerror(ENOENT);
        return false;
    }
    int out = -1;
    std::string name;
    // O_EXCL never overwrites an existing file: a number already taken leads to the next one, and
    // any other error ends the search.
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        name = std::to_string(++last_serial_);
        out = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        error = dir_ + "/" + name + ": " + strerror(errno);
        return false;
    }
    fd_guard guard{out};
    std::string frame;
    uint64_t at = meta.begin;
    size_t want = frame_bytes;
    bool failed = false;
    while (at < size) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(want, size - at));
        // The gap before the data lets the header be placed directly in front of it, so both go
        // out from one buffer.
        frame.resize(len + header_bytes);
        char *buf = frame.data() + header_bytes;  // room for the header before it
        size_t got;
        if (!pread_all(fd, buf, len, at, got)) {
            error = meta.name + ": " + strerror(errno);
            failed = true;
            break;
        }
        // Fewer bytes than asked for means the log ends before `size`; this frame is then the last
        // one too.
        bool last = at + got >= size || got < len;
        size_t cut;
        if (last) {
            cut = got;
            while (cut > 0 && buf[cut - 1] != '\n') --cut;
        } else {
            cut = cut_before_last_record(buf, got);
            // No record boundary was found, so the same offset is read again with twice the room:
            // 256 KiB, 512 KiB and so on up to 16 MiB.
            if (cut == 0 && want < frame_limit) {
                want *= 2;
                continue;
            }
            if (cut == 0)
                for (cut = got; cut > 0 && buf[cut - 1] != '\n';) --cut;
        }
        // Without a single line feed nothing can be cut off. Frames written before this one are
        // kept, and meta.end tells how far they reach.
        if (cut == 0) break;
        std::string head = frame_header_line(meta, at, std::string_view(buf, cut));
        char *start = buf - head.size();
        memcpy(start, head.data(), head.size());
        if (!write_all(out, start, head.size() + cut)) {
            error = dir_ + "/" + name + ": " + strerror(errno);
            failed = true;
            break;
        }
        written_ += head.size() + cut;
        at += cut;
        want = frame_bytes;
        if (last) break;
    }
    // A failure discards the frames already written as well, so a log's part is either spooled and
    // listed in files_ or not there at all.
    if (failed || at == meta.begin) {
        unlinkat(dir_fd_, name.c_str(), 0);
        return false;
    }
    meta.serial = std::stoull(name);
    meta.end = at;
    // A `next` already beyond `begin` is kept, so records passed before are not offered again.
    if (meta.next < meta.begin) meta.next = meta.begin;
    files_.push_back(meta);
    return true;
}

// The pointer leads into files_, so it must not be kept across load() or remove().
spool_file *spool::find(uint64_t serial) {
    for (spool_file &f : files_)
        if (f.serial == serial) return &f;
    return nullptr;
}

bool spool::load_current(spool_file &f) {
    // A buffer holding offsets 1000 to 1499 serves next = 1200, but next = 1500 needs the
    // following frame.
    if (buffer_serial_ == f.serial && f.next >= buffer_begin_ &&
        f.next < buffer_begin_ + buffer_.size())
        return true;
    buffer_.clear();
    buffer_serial_ = 0;
    std::string name = std::to_string(f.serial);
    fd_guard fd{openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) return false;
    bool found = false;
    read_frames(fd.fd, static_cast<uint64_t>(st.st_size),
                [&](const frame_header &h, uint64_t bytes_at) {
                    if (f.next >= h.meta.begin + h.length) return true;
                    size_t got;
                    buffer_.resize(static_cast<size_t>(h.length));
                    // read_frames() has checked the hash already, but this is a second read and
                    // the file may have changed since, so the bytes actually kept are checked
                    // again.
                    if (!pread_all(fd.fd, buffer_.data(), buffer_.size(), bytes_at, got) ||
                        got != buffer_.size() || fnv1a(buffer_.data(), got) != h.hash) {
                        buffer_.clear();
                        return false;
                    }
                    buffer_begin_ = h.meta.begin;
                    buffer_serial_ = f.serial;
                    // Gives the records of each loaded frame a file_serial of their own.
                    ++record_serial_;
                    found = true;
                    return false;
                });
    // Before the frame (the state stood in the middle of a record): from
    // the frame's start, whole records only.
    if (found && f.next < buffer_begin_) f.next = buffer_begin_;
    return found;
}

bool spool::offer_file(spool_file &f, const std::function<bool(const trelvo_cat::record &)> &take) {
    // f.next is moved only past what was taken or holds no record, so a refused record is the
    // first one offered by the next call.
    while (f.next < f.end) {
        if (!load_current(f)) {
            f.next = f.end;  // gone or changed since it was loaded: nothing more to read
            break;
        }
        std::string_view bytes(buffer_);
        auto line_at = [&](size_t p) {
            size_t nl = bytes.find('\n', p);
            return bytes.substr(p, (nl == std::string_view::npos ? bytes.size() : nl) - p);
        };
        // Records begin at a header line: what is no header before the
        // first one is no record.
        size_t pos = static_cast<size_t>(f.next - buffer_begin_);
        trelvo_cat::header h;
        while (pos < bytes.size() && !trelvo_cat::parse_header(line_at(pos), &h))
            pos += line_at(pos).size() + 1;
        // No header in the rest of this frame: moving to its end makes the next round load the
        // following frame.
        if (pos >= bytes.size()) {
            f.next = buffer_begin_ + bytes.size();
            continue;
        }
        size_t end = pos + line_at(pos).size() + 1;
        trelvo_cat::header ahead;
        // Looks ahead into a second header so that `h`, which the record is still built from, is
        // not overwritten.
        while (end < bytes.size() && !trelvo_cat::parse_header(line_at(end), &ahead))
            end += line_at(end).size() + 1;
        // Each step adds 1 for the line feed; if the last line has none, `end` lands one past the
        // buffer.
        end = std::min(end, bytes.size());
        trelvo_cat::record r;
        // The record is identified by the spool file, with its serial in place of an inode, while
        // r.begin and r.end remain offsets in the original log.
        r.file_id = {static_cast<dev_t>(spool_device), static_cast<ino_t>(f.serial)};
        r.owner = f.owner;
        r.file = f.name;
        // With the top bit set the number is never 0, which append_syslog_message() treats as not
        // known.
        r.file_serial = (uint64_t{1} << 63) | record_serial_;
        r.begin = buffer_begin_ + pos;
        r.end = buffer_begin_ + end;
        // The record's text points into buffer_, which the next load_current() may replace, so
        // `take` must copy what it wants to keep.
        r.text = bytes.substr(pos, end - pos);
        trelvo_cat::take_header(r, h);
        size_t message_end = r.text.size() - (r.text.back() == '\n' ? 1 : 0);
        r.message = r.text.substr(h.message_start, message_end - h.message_start);
        if (!take(r)) {
            f.next = r.begin;
            return false;
        }
        f.next = r.end;
    }
    return true;
}

// Returns false as soon as `take` refuses a record; a later call resumes there and skips finished
// files. `offered_all` runs while files_ is being walked, so it must not call remove() itself.
bool spool::deliver(const std::function<bool(const trelvo_cat::record &)> &take,
                    const std::function<void(const spool_file &)> &offered_all) {
    for (spool_file &f : files_) {
        if (f.done) continue;
        if (!offer_file(f, take)) return false;
        f.done = true;
        offered_all(f);
    }
    return true;
}

uint64_t spool::unsent() const {
    uint64_t total = 0;
    // The comparison keeps the unsigned subtraction from wrapping should `next` lie beyond `end`.
    for (const spool_file &f : files_) total += f.end > f.next ? f.end - f.next : 0;
    return total;
}

// Gives up whole files, lowest serial first, until the rest fits. With 40, 30 and 20 bytes unsent
// and a limit of 50, dropping the first brings 90 down to 50 and the others stay.
void spool::limit(uint64_t limit,
                  const std::function<void(const spool_file &, uint64_t)> &dropped) {
    uint64_t total = unsent();
    for (spool_file &f : files_) {
        if (total <= limit) break;
        if (f.done || f.next >= f.end) continue;
        total -= f.end - f.next;
        uint64_t records = 0;
        // Taking every record counts them and moves f.next to the end, so unsent() no longer
        // includes this file. The file stays on disk until remove().
        offer_file(f, [&records](const trelvo_cat::record &) { return ++records, true; });
        f.done = true;
        dropped(f, records);
    }
}

void spool::remove(uint64_t serial) {
    // The buffered frame is dropped as well, so load_current() cannot serve data of a removed
    // file.
    if (buffer_serial_ == serial) {
        buffer_serial_ = 0;
        buffer_.clear();
    }
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [serial](const spool_file &f) { return f.serial == serial; }),
                 files_.end());
    std::string error;
    if (!open_dir(false, error)) return;
    unlinkat(dir_fd_, std::to_string(serial).c_str(), 0);
}

}  // namespace trelvo_fwd
