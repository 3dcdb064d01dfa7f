/* SPDX-License-Identifier: MIT */
/* Loads the plugin (argv[1]), logs through it and unloads it, three times,
 * as a PAM stack does per session; the host itself is not linked to the
 * library, so each unload unloads it too.  Exit status: 0, or the first
 * fault: 2 no load, 3 a call failed, 4 the library stayed loaded, 5 a
 * descriptor of a log file stayed open. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Descriptors of this process open on a file in /tmp named trelvo_*. */
static int log_descriptors(void) {
    int found = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) return -1;
    for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
        char link[300], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strncmp(target, "/tmp/trelvo_", 12) == 0) ++found;
    }
    closedir(dir);
    return found;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    for (int round = 1; round <= 3; ++round) {
        void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (plugin == NULL) {
            fprintf(stderr, "%s\n", dlerror());
            return 2;
        }
        int (*plugin_log)(int) = (int (*)(int))dlsym(plugin, "plugin_log");
        if (plugin_log == NULL || plugin_log(round) != 0) return 3;
        dlclose(plugin);
        if (dlopen("libtrelvo.so", RTLD_NOW | RTLD_NOLOAD) != NULL) return 4;
        if (log_descriptors() != 0) return 5;
    }
    return 0;
}
