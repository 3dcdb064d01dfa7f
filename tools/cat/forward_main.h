// SPDX-License-Identifier: MIT
// trelvo-cat -f --forward: the follow loop feeding the forwarder.
#ifndef TRELVO_TOOLS_FORWARD_MAIN_H
#define TRELVO_TOOLS_FORWARD_MAIN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter.h"
#include "tls.h"
#include "log_reader.h"

namespace trelvo_fwd {

struct forward_settings {
    std::vector<std::string> urls;       // --forward: relp://, relps://, tcp:// or tls://HOST:PORT, each
    std::string state;                   // --state FILE, or empty
    std::string sd_id = "trelvo@32473";  // --sd-id
    std::string hostname;                // --hostname, or TRELVO_HOSTNAME; empty: the system's
    uint64_t max_backlog = 8 << 20;      // --max-backlog: bytes held in deleted files
    tls_options tls;                     // --cacert, --cert, --key, --pinnedpubkey
    // --max-message: bytes of a message at most.  By default what rsyslog
    // takes unless told otherwise (its maxMessageSize, which imrelp's
    // maxDataSize follows): a longer one it cuts, refuses or aborts on.
    uint64_t max_message = 8096;
};

// --max-message's range: room for a message's header and structured data
// (RFC 5424 receivers take 2048), and no more than a record can grow to
// (64 KiB lines) many times over.
constexpr uint64_t min_max_message = 2048;
constexpr uint64_t max_max_message = 64 << 20;

// "8388608", "512K", "8M", "1G" (powers of 1024); false when it is none.
bool parse_size(const char *text, uint64_t &out);

// Forwards the records of the files that add_operands puts into the reader
// (it returns how many operands it could add) until SIGTERM or SIGINT.
// Returns the exit status.
int run_forwarder(const forward_settings &settings, trelvo_cat::filter &filt,
                  const std::function<size_t(trelvo_cat::log_reader &)> &add_operands);

}  // namespace trelvo_fwd

#endif
