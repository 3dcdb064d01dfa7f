/* SPDX-License-Identifier: MIT */
#ifndef TRELVO_TESTS_INIT_HOOK_H
#define TRELVO_TESTS_INIT_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called once, if set, from the next geteuid: the library asks for its
 * user while it opens the current file, inside its first initialisation. */
extern void (*geteuid_hook)(void);

/* Called once, if set, from the next unlink, before it removes anything: the
 * library's rotation removes the previous file first. */
extern void (*unlink_hook)(void);

#ifdef __cplusplus
}
#endif

#endif
