/* SPDX-License-Identifier: MIT */
/* Must not compile cleanly, as C or as C++: the header declares trelvo_call
 * printf-like, so an int for %s draws a -Wformat warning. */
#include <trelvo.h>

int main(void) {
    return trelvo_call("consumer", "%s", 42);
}
