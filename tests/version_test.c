/* SPDX-License-Identifier: MIT */
/* The header's version macros against the project version CMake passes as
 * the only argument: the string, and the string the numbers make. */
#include <stdio.h>
#include <string.h>

#include "trelvo.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PROJECT_VERSION\n", argv[0]);
        return 2;
    }
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%d.%d.%d", TRELVO_VERSION_MAJOR, TRELVO_VERSION_MINOR,
             TRELVO_VERSION_PATCH);
    int failed = 0;
    if (strcmp(TRELVO_VERSION, argv[1]) != 0) {
        fprintf(stderr, "TRELVO_VERSION is \"%s\", the project's version %s\n", TRELVO_VERSION,
                argv[1]);
        failed = 1;
    }
    if (strcmp(numbers, argv[1]) != 0) {
        fprintf(stderr, "TRELVO_VERSION_MAJOR/_MINOR/_PATCH make %s, the project's version %s\n",
                numbers, argv[1]);
        failed = 1;
    }
    if (!failed) printf("trelvo.h: version %s\n", TRELVO_VERSION);
    return failed;
}
