// One record as an RFC 5424 syslog message.
#ifndef TRELVO_TOOLS_FORWARD_SYSLOG_H
#define TRELVO_TOOLS_FORWARD_SYSLOG_H

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvo_fwd {

// The fields of one record line ("SECONDS.MICROS pid:P tid:T TAG: MESSAGE").
struct record_fields {
    bool parsed = false;  // false: the line is not in that form; only `message` is set
    int64_t seconds = 0;
    uint32_t micros = 0;
    std::string_view pid;
    std::string_view tid;
    std::string_view tag;
    std::string_view message;
};

// Splits a record line (without its line feed).  A header cut at 127
// characters has lost the ": " after the tag; the message then starts at
// character 127.
record_fields parse_record(std::string_view line);

// What every message of one forwarder shares.
struct message_context {
    std::string hostname;  // already reduced to what RFC 5424 allows
    std::string sd_id;     // e.g. "trelvo@32473"
};

// The host name as RFC 5424 allows it (printable US-ASCII, at most 255), or "-".
std::string syslog_hostname(std::string_view name);

// True when `id` is a private SD-ID, "name@number": 1 to 32 printable
// characters other than '=', ' ', ']' and '"', of which the part after the
// one '@' is an enterprise number.  Names without '@' belong to IANA.
bool valid_sd_id(std::string_view id);

// Appends the message for `f` read from file `file_name` to `out`.
// Facility user, severity notice (PRI 13): records carry no level of their own.
void append_syslog_message(std::string &out, const message_context &ctx, const record_fields &f,
                           std::string_view file_name);

}  // namespace trelvo_fwd

#endif
