/* SPDX-License-Identifier: MIT */
/* A C program built against an installed trelvo: writes one record and prints
 * the path of the file it should be in, for the caller to check. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/syscall.h>
#include <trelvo.h>
#include <unistd.h>

int main(void) {
    if (trelvo_init() != 0) return 1;
    if (trelvo_call("consumer-c", "hello from C %d", 42) != 0) return 2;
    printf("/tmp/trelvo_pid%d_tid%ld.2.txt\n", (int)getpid(), (long)syscall(SYS_gettid));
    return 0;
}
