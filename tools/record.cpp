#include "record.h"

namespace trelvo_cat {
namespace {

// The record header, the tag's colon and space included, is cut to this many
// characters by the library.
constexpr size_t header_limit = 127;

// Reads at least min and at most max digits at line[*pos]; false otherwise.
bool digits(std::string_view line, size_t *pos, size_t min, size_t max, uint64_t *value) {
    size_t start = *pos;
    uint64_t v = 0;
    while (*pos < line.size() && *pos - start < max) {
        char c = line[*pos];
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        ++*pos;
    }
    if (*pos - start < min) return false;
    if (*pos < line.size() && line[*pos] >= '0' && line[*pos] <= '9') return false;  // too long
    *value = v;
    return true;
}

bool literal(std::string_view line, size_t *pos, std::string_view text) {
    if (line.substr(*pos, text.size()) != text) return false;
    *pos += text.size();
    return true;
}

}  // namespace

bool parse_header(std::string_view line, header *out) {
    size_t pos = 0;
    uint64_t micros;
    if (!digits(line, &pos, 10, 19, &out->seconds) || !literal(line, &pos, ".") ||
        !digits(line, &pos, 6, 6, &micros))
        return false;
    out->micros = static_cast<uint32_t>(micros);
    out->stamp = line.substr(0, pos);
    if (!literal(line, &pos, " pid:") || !digits(line, &pos, 1, 19, &out->pid) ||
        !literal(line, &pos, " tid:") || !digits(line, &pos, 1, 19, &out->tid) ||
        !literal(line, &pos, " "))
        return false;
    // The tag ends at the first ": ".  A header that reached the limit lost
    // the end of its tag and with it the separator: the message then starts
    // right after the limit.
    size_t tag_start = pos;
    size_t sep = line.find(": ", tag_start);
    if (sep != std::string_view::npos && sep + 2 <= header_limit) {
        out->tag = line.substr(tag_start, sep - tag_start);
        out->message_start = sep + 2;
    } else {
        size_t end = line.size() < header_limit ? line.size() : header_limit;
        if (end < tag_start) end = tag_start;
        out->tag = line.substr(tag_start, end - tag_start);
        // Cut between the colon and the space.
        if (end == header_limit && !out->tag.empty() && out->tag.back() == ':')
            out->tag.remove_suffix(1);
        out->message_start = end;
    }
    return true;
}

bool parse_file_name(std::string_view name, file_name *out) {
    size_t pos = 0;
    if (!literal(name, &pos, "trelvo_pid") || !digits(name, &pos, 1, 19, &out->pid) ||
        !literal(name, &pos, "_tid") || !digits(name, &pos, 1, 19, &out->tid))
        return false;
    std::string_view rest = name.substr(pos);
    if (rest == ".1.txt")
        out->generation = 1;
    else if (rest == ".2.txt")
        out->generation = 2;
    else
        return false;
    return true;
}

}  // namespace trelvo_cat
