// SPDX-License-Identifier: MIT
// One record as an RFC 5424 syslog message.
#ifndef TRELVO_TOOLS_FORWARD_SYSLOG_H
#define TRELVO_TOOLS_FORWARD_SYSLOG_H

#include <cstdint>
#include <string>
#include <string_view>

#include "log_reader.h"

namespace trelvo_fwd {

// What every message of one forwarder shares.
struct message_context {
    std::string hostname;  // already reduced to what RFC 5424 allows
    std::string sd_id;     // e.g. "trelvo@32473"
};

// The host name as RFC 5424 allows it (printable US-ASCII, at most 255), or "-".
std::string syslog_hostname(std::string_view name);

// True when `name` may name a device to its collectors (--hostname): a
// plain file name in their store, letters, digits, '.', '_' and '-', a
// letter or digit first, at most 250 bytes (the collector's "NAME.json"
// stays within a file name's 255).
bool valid_device_name(std::string_view name);

// True when `id` is a private SD-ID, "name@number": 1 to 32 printable
// characters other than '=', ' ', ']' and '"', of which the part after the
// one '@' is an enterprise number.  Names without '@' belong to IANA.
bool valid_sd_id(std::string_view id);

// The structured data's parameters about the file a record comes from:
// `file="PATH" uid="UID" origin="DEV:INODE:`, to which each message adds
// its record's offset in the file and `"`.  `owner_uid` is the uid of the
// file's owner (-1 when not known: then left out), so that a collector can
// tell a file another user planted.  `device` and `inode` are the log
// file's identity (of the file a spooled record was read from), so that
// with the offset a record's copies are told apart from other records.
// The same for every record of a file: made once.
std::string syslog_file_params(std::string_view path, int64_t owner_uid, uint64_t device,
                               uint64_t inode);

// What the messages before had in common, kept so that the next one costs
// less: the pieces of a message that stay the same for a second, a tag or a
// file.  For one message_context; its user formats on one thread.
struct message_cache {
    uint64_t second = UINT64_MAX;  // the second `head` is for (none yet)
    bool stamp_ok = false;         // the second can be expressed: `head` has it
    std::string head;              // "<13>1 2026-12-23T09:11:07." (when stamp_ok)
    std::string tag;               // the tag `after_stamp` was made for
    uint64_t file_serial = 0;      // the record::file_serial `after_stamp` was made for
    uint64_t pid = 0;              // the process `after_stamp` was made for
    uint64_t tid = 0;              // the thread `after_stamp` was made for
    bool pieces_set = false;       // after_stamp is tag's, file's, pid's and tid's
    // "Z HOST APP-NAME PID - [SD-ID tid=\"TID\" tag=\"TAG\" file=\"FILE\" uid=\"UID\"
    // origin=\"DEV:INODE:" (the offset and the rest each message adds)
    // (" HOST ..." without a stamp)
    std::string after_stamp;
    std::string whole;  // head, six digits and after_stamp (when stamp_ok)
};

// Appends the message for record `r` to `out`, with the parameters
// syslog_file_params() made for its file: the same for every record of one
// r.file_serial (0: not known, made afresh).
// Facility user, severity notice (PRI 13): records carry no level of their own.
void append_syslog_message(std::string &out, const message_context &ctx,
                           const trelvo_cat::record &r, std::string_view file_params,
                           message_cache &cache);

// The same with a cache of its own and the file's parameters made for this
// one message (the origin from r.file_id).
void append_syslog_message(std::string &out, const message_context &ctx,
                           const trelvo_cat::record &r, int64_t owner_uid = -1);

}  // namespace trelvo_fwd

#endif
