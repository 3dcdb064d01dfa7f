/* SPDX-License-Identifier: MIT */
/* The program a launcher execs: logs one record (argv[1] the message) and
 * exits with the call's result. */
#include "trelvo.h"

int main(int argc, char **argv) {
    return argc > 1 && trelvo_call("image", "%s", argv[1]) == 0 ? 0 : 1;
}
