// SPDX-License-Identifier: MIT
// A C++ program built against an installed trelvo, with the header compiled
// under -Wall -Wextra -Wpedantic -Werror: writes one record and prints the path
// of the file it should be in, for the caller to check.
#include <sys/syscall.h>
#include <trelvo.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
    if (trelvo_init() != 0) return 1;
    const std::string who = "C++";
    if (trelvo_call("consumer-cxx", "hello from %s %u", who.c_str(), 42u) != 0) return 2;
    std::printf("/tmp/trelvo_pid%d_tid%ld.2.txt\n", static_cast<int>(getpid()),
                static_cast<long>(syscall(SYS_gettid)));
    return 0;
}
