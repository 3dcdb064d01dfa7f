/* SPDX-License-Identifier: MIT */
/* A plugin linked to the library, loaded and unloaded by plugin_host. */
#include "trelvo.h"

__attribute__((visibility("default"))) int plugin_log(int round) {
    return trelvo_call("plugin", "round %d record 1", round) == 0 &&
                   trelvo_call("plugin", "round %d record 2", round) == 0
               ? 0
               : -1;
}
