// SPDX-License-Identifier: MIT
// The --forward operand, and what is said when it cannot be reached.
#include <netdb.h>

#include "transport.h"

namespace trelvo_fwd {

// Only a true return makes `out` usable: a refused port, for one, leaves the flags and host
// already filled in.
bool parse_collector(std::string_view url, collector_address &out, std::string &error) {
    // Set first, so every early return below leaves this message; success clears it.
    error =
        "--forward wants relp://HOST:PORT, relps://HOST:PORT, tcp://HOST:PORT or "
        "tls://HOST:PORT, not \"" +
        std::string(url) + "\"";
    static constexpr struct {
        std::string_view scheme;
        bool relp, tls;
    } schemes[] = {{"relp://", true, false},
                   {"relps://", true, true},
                   {"tcp://", false, false},
                   {"tls://", false, true}};
    std::string_view rest;
    bool known = false;
    for (const auto &s : schemes) {
        if (url.substr(0, s.scheme.size()) != s.scheme) continue;
        out.relp = s.relp;
        out.tls = s.tls;
        rest = url.substr(s.scheme.size());
        known = true;
    }
    if (!known) return false;
    size_t colon;
    // An IPv6 literal: "[::1]:514" gives the host "::1", without brackets, and colon 5.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        // Outside brackets a second colon is refused, since "::1:514" does not show where the host
        // ends.
        if (colon == std::string_view::npos || rest.find(':') != colon) return false;
        out.host = rest.substr(0, colon);
    }
    std::string_view port = rest.substr(colon + 1);
    // At most five digits keep n within 99999, so the sum below cannot overflow.
    if (out.host.empty() || port.empty() || port.size() > 5) return false;
    unsigned n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    out.port = port;
    error.clear();
    return true;
}

// Runs of separators give no empty words: " a  b" yields "a" and "b".
std::vector<std::string> split_collectors(std::string_view list) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of(" \t\n", at);
        if (end == std::string_view::npos) end = list.size();
        if (end != at) words.emplace_back(list.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// `code` is a getaddrinfo result, not an errno value, hence gai_strerror.
std::string unresolved_host(const std::string &host, int code) {
    return "could not resolve host " + host + ": " + gai_strerror(code);
}

std::string connect_failed(const collector_address &where, const std::string &reason) {
    return "failed to connect to " + where.host + " port " + where.port + ": " + reason;
}

}  // namespace trelvo_fwd
