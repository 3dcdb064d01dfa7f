// SPDX-License-Identifier: MIT
#ifndef TRELVO_TESTS_CANCEL_LOOP_H
#define TRELVO_TESTS_CANCEL_LOOP_H

#include <atomic>

namespace trelvo_test {

struct cancel_progress {
    int type;                          // PTHREAD_CANCEL_DEFERRED or _ASYNCHRONOUS
    std::atomic<int> records{0};       // records written so far
    std::atomic<bool> unwound{false};  // the thread's destructors ran
};

// pthread_create body: logs until cancelled.
void *log_until_cancelled(void *progress);

}  // namespace trelvo_test

#endif  // TRELVO_TESTS_CANCEL_LOOP_H
