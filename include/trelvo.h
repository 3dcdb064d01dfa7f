/* SPDX-License-Identifier: MIT */
/*
 * trelvo: time-stamped diagnostic records in /tmp, rotated by size.
 *
 * Each process writes to /tmp/trelvo_pid<PID>_tid<TID>.2.txt, where TID is the
 * kernel thread id of the thread that opened the file.  Once that file has
 * grown past the size limit it becomes <base>.1.txt (replacing the older one)
 * and a new .2.txt is started, so a base name never has more than two files.
 * A .2.txt that cannot be renamed (something in the way of the .1.txt name,
 * or a .2.txt of root's after a privilege drop) keeps both generations
 * itself and drops the older one in place, within twice the limit and two
 * records; a .2.txt deleted behind the library's back is replaced by a new
 * one of the same name at the next record.
 *
 * A record is one line:
 *
 *     SSSSSSSSSS.UUUUUU pid:<PID> tid:<TID> <tag>: <message>\n
 *
 * seconds since the Epoch zero-padded to at least ten digits, microseconds to
 * six.  Header and message are each cut to 127 characters; line feeds at the
 * end of the message are dropped and one is added, so a record ends in one
 * line feed (the tag is written as it is, line feeds and all).
 *
 * The library does nothing at load.  The first call of any function below
 * initialises it: default limit 1 MiB, current file created (truncated only
 * when an earlier process with the same pid left it; records of this process
 * from before an exec are appended to), writing on.  While that fails (for instance /tmp is not writable), every
 * call prints "Cannot open <path> for writing <reason>" on standard output,
 * returns -1 and tries again next time.
 *
 * All functions are thread-safe and never block a signal handler that
 * interrupts a thread already inside the library.  A child (fork, _Fork, clone
 * without CLONE_VM; fork handlers or not) keeps the parent's settings and
 * writes to a file of its own, created at its first call.  Unloading the
 * library closes its file.  A thread is not cancelled inside a call, only as it returns.  errno
 * is left as the caller had it, and "%m" shows the caller's errno.
 */
#ifndef TRELVO_H
#define TRELVO_H

/* The version of the library this header belongs to, as the CMake package and
 * the Debian packages carry it. */
#define TRELVO_VERSION_MAJOR 1
#define TRELVO_VERSION_MINOR 0
#define TRELVO_VERSION_PATCH 0
#define TRELVO_VERSION "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TRELVO_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define TRELVO_PRINTF(fmt_index, first_arg)
#endif

/*
 * Initialises the library if it is not yet initialised.  Returns 0 on success
 * and when already initialised (nothing is reset then), -1 when the current
 * file cannot be opened.
 */
int trelvo_init(void);

/*
 * Sets the size in bytes above which the current file is rotated before the
 * next record.  0 rotates before every record once the file is not empty; a
 * negative limit rotates before every record.  Returns 0, or -1 when the
 * implicit initialisation fails (the limit is then not stored).
 */
int trelvo_filesize(int limit);

/*
 * Switches writing off (0) or on (any other value).  Returns 0, or -1 when
 * the implicit initialisation fails (the setting is then not stored).
 */
int trelvo_enable(int enabled);

/*
 * Appends one record with the given tag and printf-style message to the
 * current file, rotating it first when it has grown past the limit.  The
 * record has reached the file when the call returns.
 *
 * Returns 0 when the record was written whole, and otherwise:
 *   0   writing is switched off (nothing is done) and a file is open;
 *  -1   initialisation failed, no file is open (a rotation could not create
 *       the new file; whether writing is switched on or off), the file's size
 *       could not be queried ("cannof fstat trelvo file" on standard error),
 *       the write failed or came up short (the file is cut back so no partial
 *       record stays), format is NULL, or the call was made from a signal
 *       handler that interrupted this thread inside the library.
 * At a format error the message keeps the text formatted before it.
 */
int trelvo_call(const char *tag, const char *format, ...) TRELVO_PRINTF(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* TRELVO_H */
