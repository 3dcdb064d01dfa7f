// SPDX-License-Identifier: MIT
// A thread body that logs until it is cancelled.  Built with exceptions, as
// most C++ programs are, so that cancelling it unwinds its frames, the
// library's among them, and runs its destructors.
#include "cancel_loop.h"

#include <pthread.h>

#include "trelvo.h"

namespace trelvo_test {

void *log_until_cancelled(void *arg) {
    auto *progress = static_cast<cancel_progress *>(arg);
    struct on_unwind {
        cancel_progress *progress;
        ~on_unwind() { progress->unwound = true; }
    } guard{progress};
    for (;;) progress->records += trelvo_call("loop", "record %d", progress->records.load()) == 0;
}

}  // namespace trelvo_test
