// SPDX-License-Identifier: MIT
// Sends COUNT messages over RELP with sessions that end after LAST_TXNR
// frames, so that a real collector sees many sessions renewed where the
// transaction numbers would run out; exits 0 once every message was
// answered.  Each message is "<14>1 - relp-renewal trelvo - - - message N".
// usage: trelvo_forward_relp_send HOST PORT COUNT LAST_TXNR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transport.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT COUNT LAST_TXNR\n", argv[0]);
        return 2;
    }
    trelvo_fwd::collector_address where{true, argv[1], argv[2]};
    uint64_t count = strtoull(argv[3], nullptr, 10);
    auto last_txnr = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
    auto t = trelvo_fwd::make_relp_transport(where, last_txnr);
    std::string error;
    if (!t->connect(error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (uint64_t i = 0; i < count; ++i) {
        bool sent = t->send("<14>1 - relp-renewal trelvo - - - message " + std::to_string(i));
        if (!sent || (i % 100 == 99 && !t->push())) {
            fprintf(stderr, "after %llu: %s\n", static_cast<unsigned long long>(i),
                    t->last_error().c_str());
            return 1;
        }
    }
    if (!t->confirm_all()) {
        fprintf(stderr, "%s\n", t->last_error().c_str());
        return 1;
    }
    printf("%llu\n", static_cast<unsigned long long>(t->confirmed()));
    return t->confirmed() == count ? 0 : 1;
}
