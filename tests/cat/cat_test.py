#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""trelvo-cat's tests, one group of cases per run.

usage: cat_test.py GROUP --cat PROGRAM [--writer PROGRAM] [--emulator COMMAND]
                   [--readelf PATH --objdump PATH --library LIBTRELVO]

Run it in a private tmpfs /tmp (tests/lib/private-tmp.sh): the cases write
their files there, and the library always writes to /tmp.  The expected
results are worked out here from the files' bytes, independently of the
program: records by their header, the merge with heapq.merge.
"""
import argparse
import atexit
import array
import fcntl
import heapq
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HEADER = re.compile(rb"(\d{10,19})\.(\d{6}) pid:(\d{1,19}) tid:(\d{1,19}) ")
NAME = re.compile(r"trelvo_pid(\d+)_tid(\d+)\.([12])\.txt")
HINT = "Try 'trelvo-cat --help' for more information."

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)
    return condition


def terminate(p, timeout=30, sig=signal.SIGTERM):
    """Sends sig and waits for the process; its status, None when it had to
    be killed."""
    p.send_signal(sig)
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return None


class Tools:
    def __init__(self, args):
        emulator = shlex.split(args.emulator or "")
        self.cat = emulator + [args.cat]
        self.writer = emulator + [args.writer] if args.writer else None
        self.readelf = args.readelf
        self.objdump = args.objdump
        self.library = args.library
        self.tls = args.tls
        self.cat_for_all = None

    def shared_cat(self):
        """trelvo-cat copied into the private /tmp, where any user can run it:
        the build may sit in a directory only its owner can enter (a clone
        made in a `mktemp -d`)."""
        if self.cat_for_all is None:
            where = tempfile.mkdtemp(prefix="bin.", dir="/tmp")
            os.chmod(where, 0o755)
            path = os.path.join(where, "trelvo-cat")
            shutil.copy(self.cat[-1], path)
            os.chmod(path, 0o755)
            self.cat_for_all = self.cat[:-1] + [path]
        return self.cat_for_all

    def run(self, args, timeout=60, env=None, user=None):
        """trelvo-cat with these arguments (as `user`, if given); returns
        (status, stdout bytes, stderr text)."""
        cat = self.cat if user is None else self.shared_cat()
        try:
            p = subprocess.run(cat + args, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout, env=env, user=user, group=user,
                               extra_groups=[] if user is not None else None)
        except subprocess.TimeoutExpired:
            check(False, f"trelvo-cat {args} did not end within {timeout} s")
            return None, b"", ""
        return p.returncode, p.stdout, p.stderr.decode(errors="replace")

    def start(self, args, env=None, **kw):
        return subprocess.Popen(self.cat + args, stdin=subprocess.DEVNULL, env=env, **kw)

    def write_logs(self, processes, threads, records, limit, period_us=0, tag="gen",
                   blocked=False, pacer=None):
        """Records through the library, in /tmp (blocked: no rotation can
        rename a file, a directory is in the way; pacer: a Pacer that holds
        the writers back to what the readers have shown)."""
        env = dict(os.environ)
        if blocked:
            env["LOG_WRITER_BLOCKED"] = "1"
        if pacer is not None:
            env["LOG_WRITER_PACE"] = pacer.path
        # Paced, the writers go as slowly as the readers: the bound only
        # catches a hang.
        p = subprocess.run(self.writer + [str(processes), str(threads), str(records), str(limit),
                                          str(period_us), tag], cwd="/tmp", env=env,
                           timeout=120 if pacer is None else 1200)
        check(p.returncode == 0, f"log_writer {processes} {threads} {records} {limit} failed")


class Pacer:
    """Holds the log writer's threads back to what the readers have shown, so
    that a test of a reader that keeps up holds on a machine of any pace: a
    thread writes its record n only once every source has shown its record
    n - window (the writer's LOG_WRITER_PACE)."""

    WRITER_RECORD = re.compile(rb"w(\d+)\.(\d+) (\d+)")

    def __init__(self, processes, threads, window):
        import mmap
        self.keys = [(p, th) for p in range(processes) for th in range(threads)]
        self.window = window
        self.shown = {}  # source -> key -> highest n
        self.tails = {}
        self.lock = threading.Lock()
        fd, self.path = tempfile.mkstemp(prefix="pace.", dir="/tmp")
        os.write(fd, (window - 1).to_bytes(4, sys.byteorder, signed=True))
        self.map = mmap.mmap(fd, 4)
        os.close(fd)
        self.allowed = window - 1

    def watch(self, source):
        """A source to wait for, before the writers start."""
        with self.lock:
            self.shown[source] = {}
            self.tails[source] = b""

    def feed(self, source, chunk):
        """More of what a source has shown (output or frames, as they come)."""
        with self.lock:
            # A record split between two chunks is found in the next; a cut
            # number reads lower, never higher.
            data = self.tails[source] + chunk
            shown = self.shown[source]
            for m in self.WRITER_RECORD.finditer(data):
                key, n = (int(m[1]), int(m[2])), int(m[3])
                if n > shown.get(key, -1):
                    shown[key] = n
            self.tails[source] = data[-64:]
            low = min(shown.get(key, -1) for shown in self.shown.values() for key in self.keys)
            if low + self.window > self.allowed:
                self.allowed = low + self.window
                self.map[0:4] = self.allowed.to_bytes(4, sys.byteorder, signed=True)


# --- the records of files, worked out independently -------------------------

def parse_records(data):
    """The records of one file's bytes (each its bytes, line feeds included) and
    the number of lines that are none."""
    records, skipped = [], 0
    lines = data.split(b"\n")
    if lines[-1]:
        skipped += 1  # unterminated
    for line in lines[:-1]:
        if HEADER.match(line):
            records.append(line + b"\n")
        elif records:
            records[-1] += line + b"\n"
        else:
            skipped += 1
    return records, skipped


def fields(text):
    """(seconds, micros, pid, tid, stamp, tag, message) of a record's bytes."""
    first = text.split(b"\n", 1)[0]
    m = HEADER.match(first)
    tag_start = m.end()
    sep = first.find(b": ", tag_start)
    if sep >= 0 and sep + 2 <= 127:
        tag, start = first[tag_start:sep], sep + 2
    else:
        end = max(min(len(first), 127), tag_start)
        tag, start = first[tag_start:end], end
        if end == 127 and tag.endswith(b":"):
            tag = tag[:-1]
    return (int(m[1]), int(m[2]), int(m[3]), int(m[4]), m[1] + b"." + m[2], tag, text[start:-1])


def log_files(directory):
    return sorted(os.path.join(directory, n) for n in os.listdir(directory) if NAME.fullmatch(n))


def expected_merge(paths):
    """The records of the files in timeline order: time stamp, pid, tid, then
    the file (pid and tid of its name, .1 before .2), then position."""
    def rank(path):
        m = NAME.fullmatch(os.path.basename(path))
        return (0, int(m[1]), int(m[3]), int(m[2])) if m else (1, 0, 0, 0)

    ranked = sorted(paths, key=rank)
    streams = []
    for r, path in enumerate(ranked):
        with open(path, "rb") as f:
            records, _ = parse_records(f.read())
        streams.append([(fields(t)[:4] + (r,), t, path) for t in records])
    return [(t, path) for _, t, path in heapq.merge(*streams, key=lambda e: e[0])]


def write(path, data, mode="wb"):
    with open(path, mode) as f:
        f.write(data)


def rec(seconds, micros, pid, tid, tag, message):
    return b"%010d.%06d pid:%d tid:%d %s: %s\n" % (seconds, micros, pid, tid, tag, message)


# --- groups -------------------------------------------------------------------

def group_merge(t):
    """Files the library wrote from several processes and threads with rotation."""
    t.write_logs(processes=3, threads=3, records=200, limit=2048)
    paths = log_files("/tmp")
    check(any(p.endswith(".1.txt") for p in paths), "the writer rotated")
    bases = {re.sub(r"\.[12]\.txt$", "", p) for p in paths}
    check(len(bases) > 3, f"several base names per process ({len(bases)} in all)")
    expected = expected_merge(paths)
    check(len(expected) > 300, f"{len(expected)} records on disk")
    check(any(b"\nsecond line" in text for text, _ in expected), "continuation lines on disk")

    status, out, err = t.run([])
    check(status == 0 and err == "", f"raw merge: status {status}, stderr {err!r}")
    check(out == b"".join(text for text, _ in expected),
          "raw output is every record of the files, once, in timeline order")

    status, out, err = t.run(["-o", "json", "/tmp"])
    lines = out.split(b"\n")
    check(status == 0 and lines[-1] == b"" and len(lines) - 1 == len(expected),
          f"json: status {status}, {len(lines) - 1} lines for {len(expected)} records")
    for line, (text, path) in zip(lines, expected):
        obj = json.loads(line.decode("utf-8"))
        seconds, micros, pid, tid, stamp, tag, message = fields(text)
        want = {"ts": stamp.decode(), "pid": pid, "tid": tid, "tag": tag.decode(),
                "msg": message.decode(), "file": path,
                "time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) +
                ".%06dZ" % micros}
        if not check(obj == want, f"json object {obj} is {want}"):
            break


def group_input(t):
    """Continuation lines, garbage, ties, and what is never read."""
    os.mkdir("/tmp/elsewhere")
    secret = rec(1000000000, 5, 66, 66, b"secret", b"not to be printed")
    write("/tmp/elsewhere/secret", secret)
    os.mkfifo("/tmp/elsewhere/fifo")
    r = [rec(1000000000, i, 1, 1, b"t", b"r%d" % i) for i in range(10)]
    cases = [
        # name, {file: bytes}, extra arguments, expected stdout, expected stderr lines, status
        ("continuation", {"trelvo_pid1_tid1.2.txt": r[0] + b"line two\n\nline four\n" + r[1]},
         [], r[0] + b"line two\n\nline four\n" + r[1], [], 0),
        ("garbage and unterminated",
         {"trelvo_pid1_tid1.2.txt": b"junk\n1000000000.000001 pid:1\n" + r[2] + b"no end"},
         [], r[2], ["trelvo-cat: /tmp/case/trelvo_pid1_tid1.2.txt: 3 lines skipped"], 0),
        ("an overlong line", {"trelvo_pid1_tid1.2.txt": b"x" * 100000 + b"\n" + r[3]},
         [], r[3], ["trelvo-cat: /tmp/case/trelvo_pid1_tid1.2.txt: 1 line skipped"], 0),
        ("ties: .1 before .2, pid, tid",
         {"trelvo_pid5_tid5.2.txt": rec(1000000000, 0, 5, 5, b"b", b"second"),
          "trelvo_pid5_tid5.1.txt": rec(1000000000, 0, 5, 5, b"a", b"first"),
          "trelvo_pid4_tid9.2.txt": rec(1000000000, 0, 4, 9, b"p", b"pid 4") +
          rec(1000000000, 0, 4, 2, b"p", b"file order kept"),
          # A file of any name may hold any pid.
          "any.log": rec(1000000000, 0, 5, 1, b"p", b"pid 5 tid 1")},
         ["/tmp/case", "/tmp/case/any.log"], rec(1000000000, 0, 4, 9, b"p", b"pid 4") +
         rec(1000000000, 0, 4, 2, b"p", b"file order kept") +
         rec(1000000000, 0, 5, 1, b"p", b"pid 5 tid 1") + rec(1000000000, 0, 5, 5, b"a", b"first") +
         rec(1000000000, 0, 5, 5, b"b", b"second"), [], 0),
        ("names that are no log file",
         {"trelvo_pid1_tid1.3.txt": r[4], "trelvo_pidx_tid1.2.txt": r[4], "other.txt": r[4],
          "trelvo_pid1_tid1.2.txt.bak": r[4], "trelvo_pid1_tid1.2.txt": r[5]}, [], r[5], [], 0),
        ("a symbolic link, a FIFO and a hard link in the directory",
         {"trelvo_pid7_tid7.2.txt": "->/tmp/elsewhere/secret",
          "trelvo_pid8_tid8.2.txt": "->/tmp/elsewhere/fifo",
          "trelvo_pid6_tid6.2.txt": "fifo", "trelvo_pid9_tid9.1.txt": "link:/tmp/elsewhere/secret",
          "trelvo_pid1_tid1.2.txt": r[6]}, [], r[6],
         # The link is said (it could hide a real log file's records); the
         # others are no log files.
         ["trelvo-cat: 1 file not read: /tmp/case/trelvo_pid9_tid9.1.txt (a second hard link)"], 1),
        ("an empty directory", {}, [], b"", ["-- No entries -- (no log file in /tmp/case)"], 0),
        ("a file operand of any name", {"my.log": r[7]}, ["/tmp/case/my.log"], r[7], [], 0),
        ("a file named twice, and in a directory",
         {"trelvo_pid1_tid1.2.txt": r[8]},
         ["/tmp/case", "/tmp/case/trelvo_pid1_tid1.2.txt", "/tmp/case/"], r[8], [], 0),
        ("operands that cannot be read", {"trelvo_pid1_tid1.2.txt": r[9], "link": "->/tmp/elsewhere/secret"},
         ["/tmp/missing", "/tmp/elsewhere/fifo", "/tmp/case/link", "/tmp/case"], r[9],
         ["trelvo-cat: /tmp/missing: No such file or directory",
          "trelvo-cat: /tmp/elsewhere/fifo: not a regular file, not read",
          "trelvo-cat: /tmp/case/link: a symbolic link, not read"], 1),
    ]
    for name, files, args, want_out, want_err, want_status in cases:
        os.mkdir("/tmp/case")
        for fname, content in files.items():
            path = os.path.join("/tmp/case", fname)
            if isinstance(content, bytes):
                write(path, content)
            elif content == "fifo":
                os.mkfifo(path)
            elif content.startswith("->"):
                os.symlink(content[2:], path)
            elif content.startswith("link:"):
                os.link(content[5:], path)
        status, out, err = t.run(args or ["/tmp/case"], timeout=30)
        check(status == want_status, f"{name}: status {status}, not {want_status}")
        check(out == want_out, f"{name}: output {out!r}, not {want_out!r}")
        check(sorted(err.splitlines()) == sorted(want_err), f"{name}: stderr {err!r}, not {want_err}")
        subprocess.run(["rm", "-rf", "/tmp/case"], check=True)

    # Output into a file the reader would read: never read back into itself.
    os.mkdir("/tmp/case")
    write("/tmp/case/trelvo_pid1_tid1.2.txt", r[0])
    out_path = "/tmp/case/trelvo_pid2_tid2.2.txt"
    for args, want_status, want_err in (([], 0, ""), ([out_path], 1, "the output file, not read")):
        with open(out_path, "wb") as f:
            try:
                p = subprocess.run(t.cat + ["/tmp/case"] + args, stdout=f, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, timeout=30)
                status, err = p.returncode, p.stderr.decode()
            except subprocess.TimeoutExpired:
                status, err = None, "timed out"
        with open(out_path, "rb") as f:
            got = f.read()
        check(status == want_status and got == r[0] and want_err in err,
              f"output into a log file {args}: status {status}, {got[:100]!r}, {err!r}")
    subprocess.run(["rm", "-rf", "/tmp/case"], check=True)


def group_filters(t):
    os.mkdir("/tmp/f")
    write("/tmp/f/trelvo_pid10_tid10.2.txt",
          rec(1000000000, 1, 10, 10, b"net", b"m1 link up") +
          rec(1000000001, 0, 10, 11, b"disk", b"m2 full") +
          rec(1000000004, 0, 10, 10, b"net", b"m5 link down"))
    write("/tmp/f/trelvo_pid20_tid21.2.txt",
          rec(1000000002, 500000, 20, 21, b"net.rx", b"m3 packet") +
          rec(1000000003, 0, 20, 22, b"ui", b"m4 click\ncontinued text"))
    utc = dict(os.environ, TZ="UTC")
    cases = [
        (["--pid", "10"], "m1 m2 m5"),
        (["--pid", "10", "--pid", "20"], "m1 m2 m3 m4 m5"),
        (["--pid", "99"], ""),
        (["--tid", "11", "--tid", "22"], "m2 m4"),
        (["--tag", "net"], "m1 m5"),
        (["--tag", "net*"], "m1 m3 m5"),
        (["--tag", "n?t", "--tag", "ui"], "m1 m4 m5"),
        (["--tag", "[dn]*"], "m1 m2 m3 m5"),
        (["--grep", "link (up|down)"], "m1 m5"),
        (["--grep", "continued"], "m4"),
        (["--grep", "^m[24]", "--grep", "^m5"], "m2 m4 m5"),
        (["--since", "1000000002.5"], "m3 m4 m5"),
        (["--since", "1000000002.500001"], "m4 m5"),
        (["--until", "1000000002.5"], "m1 m2 m3"),
        (["--since", "2001-09-09 01:46:41", "--until", "2001-09-09T01:46:43"], "m2 m3 m4"),
        (["--since", "2001-09-09 01:46"], "m1 m2 m3 m4 m5"),
        (["--until", "2001-09-09 01:46:40.000001"], "m1"),
        (["--since", "2001-09-09 03:46:42"], "m3 m4 m5", "XYZ-2"),  # local time is UTC+2
        (["-n", "2"], "m4 m5"),
        (["-n", "2", "--pid", "10"], "m2 m5"),
        (["-n", "0"], ""),
        (["-n", "9"], "m1 m2 m3 m4 m5"),
        (["--pid", "10", "--tag", "net", "--grep", "down"], "m5"),
        # lists, as journalctl takes them
        (["--pid", "10,20"], "m1 m2 m3 m4 m5"),
        (["--pid", "99,20", "--pid", "10"], "m1 m2 m3 m4 m5"),
        (["--tid", "11,22"], "m2 m4"),
        (["--tid", "21,10", "--pid", "20"], "m3"),
        # --grep is case-sensitive unless -i, before or after it
        (["--grep", "LINK"], ""),
        (["-i", "--grep", "LINK UP"], "m1"),
        (["--grep", "LINK", "-i"], "m1 m5"),
        (["--case-insensitive", "--grep", "Link", "--grep", "FULL"], "m1 m2 m5"),
        (["-i", "--grep", "CONTINUED"], "m4"),
        # newest first, the continuation with its record
        (["-r"], "m5 m4 m3 m2 m1"),
        (["--reverse", "-n", "2"], "m5 m4"),
        (["-r", "--pid", "20"], "m4 m3"),
        # --utc: dates and times of day in UTC whatever TZ says
        (["--utc", "--since", "2001-09-09 01:46:42"], "m3 m4 m5", "XYZ-2"),
        (["--since", "2001-09-09 01:46:42 UTC"], "m3 m4 m5", "XYZ-2"),
        (["--since", "2001-09-09"], "m1 m2 m3 m4 m5"),
        (["--until", "2001-09-09"], ""),
        (["--until", "2001-09-10"], "m1 m2 m3 m4 m5"),
        (["--until", "2001-09-09", "--utc"], "", "XYZ+5"),
        (["--until", "2001-09-09"], "m1 m2 m3 m4 m5", "XYZ+5"),  # local midnight, 05:00 UTC
        (["--since", "@1000000002.5"], "m3 m4 m5"),
        # the bounds may meet
        (["--since", "1000000001", "--until", "1000000001"], "m2"),
    ]
    for case in cases:
        args, want = case[0], case[1]
        env = dict(os.environ, TZ=case[2]) if len(case) > 2 else utc
        status, out, err = t.run(["-o", "json"] + args + ["/tmp/f"], env=env)
        got = " ".join(json.loads(line)["msg"].split()[0] for line in out.splitlines())
        # Nothing to show is said, as journalctl says it.
        want_err = "" if want or args == ["-n", "0"] else "-- No entries --\n"
        check(status == 0 and err == want_err and got == want,
              f"{args}: status {status}, records {got!r}, not {want!r}; {err!r}")
    # The short output's time in UTC with --utc, local without.
    for args, env, want in ((["--utc"], "XYZ-2", b"2001-09-09 01:46:40.000001 10/10 net: m1"),
                            ([], "XYZ-2", b"2001-09-09 03:46:40.000001 10/10 net: m1")):
        status, out, err = t.run(["-o", "short", "-n", "1", "--grep", "m1"] + args + ["/tmp/f"],
                                 env=dict(os.environ, TZ=env))
        check(status == 0 and out == want + b" link up\n", f"-o short {args}: {out!r}")
    # A time stamp past what microseconds in 64 bits hold is later than any
    # bound, not wrapped round to 1970.
    write("/tmp/far.txt", rec(18446744073710, 0, 30, 30, b"far", b"m6 future"))
    for args, want in ((["--until", "1000000004"], "m1 m2 m3 m4 m5"),
                       (["--since", "18446744073709.551615"], "m6")):
        status, out, err = t.run(["-o", "json"] + args + ["/tmp/f", "/tmp/far.txt"], env=utc)
        got = " ".join(json.loads(line)["msg"].split()[0] for line in out.splitlines())
        check(status == 0 and err == "" and got == want,
              f"{args} with a far time stamp: status {status}, records {got!r}, not {want!r}")
    # Following past --until: the records up to it, then the end (nothing
    # written later can pass); one a second ahead ends a second later.
    for ahead in (None, 1.0):
        until = "1000000002.5" if ahead is None else "%.6f" % (time.time() + ahead)
        want = "m1 m2 m3" if ahead is None else "m1 m2 m3 m4 m5"
        started = time.monotonic()
        status, out, err = t.run(["-f", "-o", "json", "--until", until, "/tmp/f"], timeout=10,
                                 env=utc)
        took = time.monotonic() - started
        got = " ".join(json.loads(line)["msg"].split()[0] for line in out.splitlines())
        check(status == 0 and err == "" and got == want and (ahead is None or took >= ahead),
              f"-f --until {until}: status {status}, records {got!r}, not {want!r}, "
              f"after {took:.1f} s; {err}")


NOBODY = 65534


def group_times(t):
    """--since and --until as journalctl takes them: words, relative times, a
    date or a time of day alone; the bounds worked out here from the clock."""
    os.mkdir("/tmp/t")
    now = int(time.time())
    day = 86400

    def midnight(offset, delta):  # of today + delta days, in a zone offset seconds east
        return ((now + offset) // day + delta) * day - offset

    # Records well apart from every bound, so the second between this
    # clock and the program's does not matter.
    stamps = sorted({midnight(0, -1) + 3 * 3600, now - 2 * 3600 - 300, now - 20 * 60, now + 2 * 3600,
                     midnight(0, 1) + 3600, midnight(0, 1) + day + 3600, now - 3 * day})
    write("/tmp/t/trelvo_pid1_tid1.2.txt",
          b"".join(rec(st, 0, 1, 1, b"t", b"r%d" % st) for st in stamps))
    cases = [
        (["--since", "-1h"], now - 3600, None),
        (["--since", "-3h"], now - 3 * 3600, None),
        (["--since", "-2h 30min"], now - 9000, None),
        (["--since", "-150min"], now - 9000, None),
        (["--since", "1h ago"], now - 3600, None),
        (["--since", "-2d"], now - 2 * day, None),
        (["--since", "-1w"], now - 7 * day, None),
        (["--since", "-1y"], now - 31557600, None),
        (["--since", "-100y"], 0, None),  # before the Epoch: all of it
        (["--since", "+1h"], now + 3600, None),
        (["--until", "now"], None, now),
        (["--since", "now"], now, None),
        (["--since", "-30min", "--until", "+30min"], now - 1800, now + 1800),
        (["--since", "today"], midnight(0, 0), None),
        (["--since", "yesterday", "--until", "today"], midnight(0, -1), midnight(0, 0)),
        (["--since", "tomorrow"], midnight(0, 1), None),
        (["--since", time.strftime("%Y-%m-%d", time.gmtime(now))], midnight(0, 0), None),
        (["--since", "00:00"], midnight(0, 0), None),
        (["--until", "00:00:00"], None, midnight(0, 0)),
    ]
    zoned = [  # local time two hours east of UTC
        (["--since", "today"], midnight(7200, 0), None),
        (["--since", "today", "--utc"], midnight(0, 0), None),
        (["--since", "tomorrow", "--utc"], midnight(0, 1), None),
        (["--since", "00:00", "--utc"], midnight(0, 0), None),
    ]
    for env, table in (("UTC", cases), ("XYZ-2", zoned)):
        for args, lo, hi in table:
            want = " ".join("r%d" % st for st in stamps
                            if (lo is None or st >= lo) and (hi is None or st <= hi))
            status, out, err = t.run(["-o", "json"] + args + ["/tmp/t"], env=dict(os.environ, TZ=env))
            got = " ".join(json.loads(line)["msg"] for line in out.splitlines())
            check(status == 0 and got == want and err == ("" if want else "-- No entries --\n"),
                  f"TZ={env} {args}: status {status}, {got!r}, not {want!r}; {err!r}")


def group_no_entries(t):
    """Nothing to show is said on standard error, as journalctl says it."""
    os.mkdir("/tmp/empty")
    os.mkdir("/tmp/some")
    write("/tmp/some/trelvo_pid1_tid1.2.txt", rec(1000000000, 0, 1, 1, b"t", b"m"))
    write("/tmp/some/notes.txt", b"no log file\n")
    cases = [
        (["/tmp/empty"], 0, "-- No entries -- (no log file in /tmp/empty)\n"),
        (["/tmp/empty", "/tmp/empty"], 0, "-- No entries -- (no log file in /tmp/empty, /tmp/empty)\n"),
        (["--pid", "2", "/tmp/some"], 0, "-- No entries --\n"),
        (["-o", "json", "--grep", "x", "/tmp/some"], 0, "-- No entries --\n"),
        (["-r", "--tag", "x", "/tmp/some"], 0, "-- No entries --\n"),
        (["-n", "0", "/tmp/some"], 0, ""),  # nothing asked for
        (["/tmp/some/notes.txt"], 0, "trelvo-cat: /tmp/some/notes.txt: 1 line skipped\n-- No entries --\n"),
        (["/tmp/gone"], 1, "trelvo-cat: /tmp/gone: No such file or directory\n"
                           "-- No entries -- (no log file in /tmp/gone)\n"),
    ]
    for args, want_status, want_err in cases:
        status, out, err = t.run(args)
        check(status == want_status and out == b"" and err == want_err,
              f"{args}: status {status}, stdout {out!r}, stderr {err!r}, not {want_err!r}")
    # Following waits for records to come: nothing to say.
    p = t.start(["-f", "/tmp/empty"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.5)
    p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    check(p.returncode == 0 and err == b"", f"-f on an empty directory: {err!r}, status {p.returncode}")


def group_skipped(t):
    """Log files in a directory that are not read are said: a count and the
    first names, status 1; as they come while following, each once."""
    os.mkdir("/tmp/s")
    r = [rec(1000000000, i, i, i, b"t", b"r%d" % i) for i in range(8)]
    for i in range(1, 7):
        write(f"/tmp/s/trelvo_pid{i}_tid{i}.2.txt", r[i])
    for i in (2, 5, 6):  # a daemon's umask 077
        os.chmod(f"/tmp/s/trelvo_pid{i}_tid{i}.2.txt", 0o600)
    os.link("/tmp/s/trelvo_pid3_tid3.2.txt", "/tmp/s/trelvo_pid7_tid7.1.txt")
    name = r"/tmp/s/trelvo_pid\d_tid\d\.[12]\.txt"
    status, out, err = t.run(["/tmp/s"], user=NOBODY)
    check(status == 1 and out == r[1] + r[4] and
          re.fullmatch(rf"trelvo-cat: 5 files not read: ({name} \((Permission denied|a second "
                       rf"hard link)\), ){{2}}{name} \([^)]*\), and 2 more\n", err) is not None,
          f"as another user: status {status}, {out!r}, stderr {err!r}")
    status, out, err = t.run(["/tmp/s"])
    want_err = ("trelvo-cat: 2 files not read: %s (a second hard link), %s (a second hard link)\n")
    names = sorted(re.findall(name, err))
    check(status == 1 and out == r[1] + r[2] + r[4] + r[5] + r[6] and
          names == ["/tmp/s/trelvo_pid3_tid3.2.txt", "/tmp/s/trelvo_pid7_tid7.1.txt"] and
          err == want_err % tuple(re.findall(name, err)),
          f"as root: status {status}, {out!r}, stderr {err!r}")
    # Following: one line for a file that appears, however often it is written.
    os.mkdir("/tmp/s2")
    write("/tmp/s2/trelvo_pid1_tid1.2.txt", r[1])
    reader = Reader(t, ["/tmp/s2"])
    check(reader.wait_for(lambda out: out == r[1]), "following: the readable file")
    write("/tmp/elsewhere.txt", r[7])
    os.link("/tmp/elsewhere.txt", "/tmp/s2/trelvo_pid8_tid8.2.txt")
    for i in range(5):
        write("/tmp/s2/trelvo_pid8_tid8.2.txt", b"more\n", "ab")
        time.sleep(0.1)
    status, out, err = reader.stop()
    lines = err.splitlines()
    check(status == 1 and out == r[1] and
          lines == ["trelvo-cat: /tmp/s2/trelvo_pid8_tid8.2.txt: a second hard link, not read"],
          f"following: status {status}, stderr {err!r}")


def group_inotify(t):
    """At an inotify limit -f says which one, and what is there is still
    printed (each case in a user namespace of its own whose limit is 0, so
    that no other program meets it)."""
    data = rec(1000000000, 1, 1, 1, b"t", b"there") + rec(1000000000, 2, 1, 1, b"t", b"too")
    write("/tmp/trelvo_pid1_tid1.2.txt", data)
    cases = [("instances", ["/tmp"], "inotify_init1: Too many open files",
              "fs.inotify.max_user_instances"),
             ("watches", ["/tmp"], "inotify_add_watch: No space left on device",
              "fs.inotify.max_user_watches"),
             ("watches", ["/tmp/trelvo_pid1_tid1.2.txt", "/tmp"],
              "inotify_add_watch: No space left on device", "fs.inotify.max_user_watches")]
    for limit, operands, what, sysctl in cases:
        command = (["unshare", "-U", "-r", "sh", "-c",
                    'echo 0 > /proc/sys/user/max_inotify_$1 && shift && exec "$@"', "sh", limit] +
                   t.cat + ["-f"] + operands)
        try:
            p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            check(False, f"max_inotify_{limit} 0, {operands}: still following after 30 s")
            continue
        err = p.stderr.decode(errors="replace")
        check(p.returncode == 1 and p.stdout == data and err.count("\n") == 1 and
              err.startswith(f"trelvo-cat: cannot follow: {what} (") and sysctl in err,
              f"max_inotify_{limit} 0, {operands}: status {p.returncode}, {p.stdout!r}, {err!r}")


def group_json(t):
    """-o json and -o short on awkward bytes."""
    os.mkdir("/tmp/j")
    message = (b'quote " backslash \\ tab \t ctl \x01\x1f del \x7f ok \xc3\xa9\xe2\x82\xac'
               b'\xf0\x9d\x84\x9e bad \xff \xc3\x28 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 cut \xe2\x82')
    want_msg = ('quote " backslash \\ tab \t ctl \x01\x1f del \x7f ok \u00e9\u20ac\U0001d11e'
                ' bad \ufffd \ufffd( \ufffd\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd cut '
                '\ufffd\ufffd')
    long_tag = b"T" * 120
    write("/tmp/j/trelvo_pid1_tid2.2.txt",
          rec(1000000000, 1, 1, 2, b"t\xffg", message) +
          rec(1797959629, 208483, 1, 2, b"net", b"multi\nline") +
          # A header cut by the library: no ": " left, the message right after it.
          b"1000000000.000002 pid:1 tid:2 " + long_tag[:127 - 30] + b"message\n")
    status, out, err = t.run(["-o", "json", "/tmp/j"])
    check(status == 0 and err == "", f"json: status {status} {err}")
    try:
        out.decode("utf-8")
        objs = [json.loads(line) for line in out.decode().splitlines()]
    except ValueError as e:
        check(False, f"json output does not parse: {e}: {out!r}")
        return
    check(all(b"\n" not in line for line in out.splitlines()), "one object per line")
    check(len(objs) == 3, f"{len(objs)} objects")
    first = objs[0]
    check(first["msg"] == want_msg, f"msg {first['msg']!r} is {want_msg!r}")
    check(first["tag"] == "t\ufffdg", f"tag {first['tag']!r}")
    check(first["ts"] == "1000000000.000001" and first["time"] == "2001-09-09T01:46:40.000001Z",
          f"ts and time: {first}")
    check(first["pid"] == 1 and first["tid"] == 2 and first["file"] == "/tmp/j/trelvo_pid1_tid2.2.txt",
          f"pid, tid, file: {first}")
    check(objs[1]["msg"] == "multi\nline" and objs[1]["time"] == "2026-12-22T17:13:49.208483Z",
          f"continuation in json: {objs[1]}")
    check(objs[2]["tag"] == "T" * 97 and objs[2]["msg"] == "message", f"cut header: {objs[2]}")
    check(set(first) == {"ts", "time", "pid", "tid", "tag", "msg", "file"}, f"keys {sorted(first)}")
    # The C1 controls are escaped as the C0 ones are (json.loads reads a raw
    # U+009B and \u009b alike, so the bytes are what tells); U+00A0 is none.
    write("/tmp/c1.txt", rec(1000000000, 0, 1, 2, b"c1\xc2\x9b", b"\xc2\x80 \xc2\x9b2J \xc2\x9f \xc2\xa0"))
    status, out, err = t.run(["-o", "json", "/tmp/c1.txt"])
    check(status == 0 and b'"tag":"c1\\u009b"' in out and
          b'"msg":"\\u0080 \\u009b2J \\u009f \xc2\xa0"' in out and b"\xc2\x9b" not in out,
          f"json escapes the C1 controls: {out!r}")

    utc = dict(os.environ, TZ="UTC")
    want_short = (b"2026-12-22 17:13:49.208483 1/2 net: multi\nline\n")
    status, out, err = t.run(["-o", "short", "--until", "1797959629.208483",
                              "--since", "1797959629", "/tmp/j"], env=utc)
    check(out == want_short, f"short: {out!r}")
    status, out, err = t.run(["-o", "short", "--color=always", "--tag", "net", "/tmp/j"], env=utc)
    check(re.fullmatch(rb"\S+ \S+ 1/2 \x1b\[[0-9;]+mnet\x1b\[0m: multi\nline\n", out) is not None,
          f"--color=always: {out!r}")
    status, out, err = t.run(["-o", "short", "--color=never", "--tag", "net", "/tmp/j"], env=utc)
    check(b"\x1b" not in out, f"--color=never: {out!r}")
    # Control characters of a message cannot drive the terminal.
    status, out, err = t.run(["-o", "short", "--grep", "^quote", "/tmp/j"], env=utc)
    # Lone bytes 0x80 to 0x9F are C1 controls to a terminal not in UTF-8;
    # those in valid sequences (U+1D11E: f0 9d 84 9e) are none.
    want_visible = (message.replace(b"\x01", b"\\x01").replace(b"\x1f", b"\\x1f")
                    .replace(b"\x7f", b"\\x7f").replace(b"\xed\xa0\x80", b"\xed\xa0\\x80")
                    .replace(b"\xf4\x90\x80\x80", b"\xf4\\x90\\x80\\x80")
                    .replace(b"cut \xe2\x82", b"cut \xe2\\x82"))
    check(out.endswith(b" 1/2 t\xffg: " + want_visible + b"\n"),
          f"short escapes control characters: {out!r}")
    # auto: colour on a terminal only, and not with NO_COLOR.
    for no_color, want_color in ((None, True), ("1", False)):
        env = dict(utc)
        env.pop("NO_COLOR", None)
        if no_color:
            env["NO_COLOR"] = no_color
        data = on_terminal(t, ["-o", "short", "--tag", "net", "/tmp/j"], env)
        check((b"\x1b[" in data) == want_color, f"--color=auto, NO_COLOR={no_color}: {data!r}")
    status, out, err = t.run(["-o", "raw", "/tmp/j"])
    with open("/tmp/j/trelvo_pid1_tid2.2.txt", "rb") as f:
        raw = f.read()
    check(out == raw, "raw keeps the bytes and the file's order")


def on_terminal(t, args, env=None):
    """What trelvo-cat with these arguments shows on a terminal (a pty in raw
    mode: the bytes as the program wrote them)."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    p = t.start(args, env=env, stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    data = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    p.wait(timeout=30)
    return data


def group_terminal(t):
    """A planted file cannot drive the terminal of whoever reads the logs."""
    os.mkdir("/tmp/tty")
    # Clear the screen, set the window title, CSI as a C1 control (U+009B in
    # UTF-8 and as a lone byte), a carriage return to overwrite the line.
    message = b"\x1b[2J\x1b]0;TITLE\x07 c1 \xc2\x9b2J lone \x9b2J cr\rfake ok \xc3\xa9 \xe2\x82\xac\tend"
    shown = (b"\\x1b[2J\\x1b]0;TITLE\\x07 c1 \\xc2\\x9b2J lone \\x9b2J cr\\x0dfake ok \xc3\xa9 "
             b"\xe2\x82\xac\tend")
    data = rec(1000000000, 1, 1, 1, b"t\x1b[1m", message) + b"continued \x1b[0m\n"
    write("/tmp/tty/trelvo_pid1_tid1.2.txt", data)
    utc = dict(os.environ, TZ="UTC")
    # By default, for people: local time, continuation lines under the
    # message's first line, control characters escaped.
    want = (b"2001-09-09 01:46:40.000001 1/1 t\\x1b[1m: " + shown + b"\n" + b" " * 41 +
            b"continued \\x1b[0m\n")
    got = on_terminal(t, ["--color=never", "/tmp/tty"], utc)
    check(got == want, f"to a terminal by default: short and escaped, {got!r}, not {want!r}")
    got = on_terminal(t, ["-o", "raw", "/tmp/tty"], utc)
    check(got == data, f"-o raw to a terminal: the bytes as they are, {got!r}")
    got = on_terminal(t, ["-o", "short", "--color=never", "/tmp/tty"], utc)
    check(got == want, f"short to a terminal: {got!r}, not {want!r}")
    status, out, err = t.run(["/tmp/tty"])
    check(status == 0 and out == data, f"piped: the bytes as they are, {out!r}")
    status, out, err = t.run(["-o", "short", "/tmp/tty"], env=utc)
    check(status == 0 and out == want.replace(b" " * 41, b""),
          f"-o short piped: continuation lines as they are, {out!r}")

    # The indent is the message's column (a character of UTF-8 one column,
    # an escaped byte four), or the tag's when the tag is long.
    os.mkdir("/tmp/indent")
    long_tag = b"L" * 60
    write("/tmp/indent/trelvo_pid12_tid345.2.txt",
          rec(1000000000, 0, 12, 345, b"\xc3\xa9t\x01", b"one\ntwo\n\nthree") +
          rec(1000000001, 0, 12, 345, long_tag, b"a\nb") +
          rec(1000000002, 0, 12, 345, b"", b"x\ny"))
    got = on_terminal(t, ["--color=never", "/tmp/indent"], utc)
    pad = b" " * len(b"2001-09-09 01:46:40.000000 12/345 \xc3\xa9t\\x01: ".decode())
    want = (b"2001-09-09 01:46:40.000000 12/345 \xc3\xa9t\\x01: one\n" + pad + b"two\n" + pad + b"\n" +
            pad + b"three\n" +
            b"2001-09-09 01:46:41.000000 12/345 " + long_tag + b": a\n" + b" " * 34 + b"b\n" +
            b"2001-09-09 01:46:42.000000 12/345 : x\n" + b" " * 36 + b"y\n")
    check(got == want, f"indents: {got!r}, not {want!r}")


def group_colors(t):
    """Tag colours on a terminal never look like errors: no red, no bold; a
    tag keeps its colour, and tags get different ones."""
    os.mkdir("/tmp/c")
    tags = [b"main", b"net", b"app", b"storage", b"ui", b"db", b"worker", b"gen", b"load",
            b"disk", b"audio", b"video", b"power", b"usb", b"wifi", b"gps", b"log", b"x"]
    data = b"".join(rec(1000000000 + n, 0, 1, 1, tag, b"m") for n, tag in enumerate(tags + tags))
    write("/tmp/c/trelvo_pid1_tid1.2.txt", data)
    got = on_terminal(t, ["/tmp/c"], dict(os.environ, TZ="UTC"))
    found = re.findall(rb"1/1 \x1b\[([0-9;]*)m([^\x1b]*)\x1b\[0m: m\n", got)
    check(len(found) == 2 * len(tags), f"{len(found)} coloured tags of {2 * len(tags)}: {got!r}")
    colour = {}
    for code, tag in found:
        check(code in (b"32", b"33", b"34", b"35", b"36", b"92", b"94", b"95", b"96"),
              f"tag {tag!r}: colour {code!r} (red is 31 and 91, bold 1)")
        check(colour.setdefault(tag, code) == code, f"tag {tag!r}: {colour[tag]!r} and {code!r}")
    check(len(set(colour.values())) >= 5, f"{len(set(colour.values()))} colours for {len(tags)} tags")


def group_usage(t):
    cases = [["-o", "xml"], ["-o"], ["--color=sometimes"], ["--pid", "abc"], ["--pid", "-1"],
             ["--tid", ""], ["--since", "last week"], ["--until", "2026-13-01 00:00"],
             ["--since", "2026-02-30 00:00"], ["--since"], ["-n", "-3"], ["-n", "x"],
             ["--grep", "("], ["--bogus"], ["-x"], ["--follow=yes"],
             # out of range: microseconds since the Epoch no longer fit 64 bits
             ["--since", "18446744073710"], ["--until", "18446744073709.551616"],
             ["--since", "99999999999999999"],
             # the backlog bounds what following holds; the state is the forwarder's
             ["--max-backlog", "1K"], ["-f", "--state", "/tmp/state"],
             # lists, relative times and their units, bounds in the wrong order
             ["--pid", "1,"], ["--pid", ",1"], ["--tid", "1,,2"], ["--pid", "1 2"],
             ["--since", "1h"], ["--since", "-1x"], ["--since", "-"], ["--since", "+ h"],
             ["--since", "-1h ago"], ["--since", "-99999999999999y"], ["--until", "+99999999999999y"],
             ["--since", "2026-12-23T"], ["--since", "2026-12-23 UTC UTC"], ["--since", "25:00"],
             ["--since", "Today"], ["--since", "@"], ["--since", "@-1"], ["--since", ""],
             ["--since", "2026-12-23", "--until", "2026-12-22"], ["--since", "now", "--until", "-1min"],
             ["--since", "tomorrow", "--until", "today"], ["-r", "-f"],
             # a device's name must be a plain file name at the collector
             ["--hostname", "dev1"]] + [
             ["-f", "--forward", "tcp://127.0.0.1:9", "--hostname", bad]
             for bad in ["", "..", ".", "-rf", ".hidden", "a/b", "../../etc/x", "a b", "a\x01b",
                         "gr\u00fc\u00dfe", "_x", "h" * 251]]
    for args in cases:
        status, out, err = t.run(args + ["/tmp"], timeout=30)
        lines = err.splitlines()
        check(status == 2 and out == b"" and len(lines) == 2 and lines[0].startswith("trelvo-cat: ")
              and lines[1] == HINT, f"{args}: status {status}, stderr {err!r}")
    # The same name from the service's settings (TRELVO_HOSTNAME).
    for bad in ["..", "a/b", "-"]:
        status, out, err = t.run(["-f", "--forward", "tcp://127.0.0.1:9", "/tmp"],
                                 env=dict(os.environ, TRELVO_HOSTNAME=bad), timeout=30)
        check(status == 2 and f"invalid TRELVO_HOSTNAME '{bad}'" in err, f"TRELVO_HOSTNAME={bad!r}: {status} {err!r}")
    status, out, err = t.run(["--help"])
    check(status == 0 and out.startswith(b"Usage: trelvo-cat"), f"--help: {status} {out[:40]!r}")
    # Every exit status of the man page, in --help too.
    page = open(os.path.join(os.path.dirname(__file__), "../../docs/trelvo-cat.1")).read()
    section = page.split(".SH EXIT STATUS")[1].split(".SH ")[0]
    for code in re.findall(r"^\.TP\n\.B (\d+)$", section, re.M):
        check(re.search(rb"^  " + code.encode() + rb"  \S", out, re.M), f"--help lacks exit status {code}")


class Reader:
    """trelvo-cat -f in the background, its output collected as it comes."""

    def __init__(self, t, args, pacer=None, **kw):
        self.p = t.start(["-f"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        self.out = b""
        self.lock = threading.Lock()
        self.pacer = pacer
        if pacer is not None:
            pacer.watch(self)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for chunk in iter(lambda: self.p.stdout.read1(65536), b""):
            with self.lock:
                self.out += chunk
            if self.pacer is not None:
                self.pacer.feed(self, chunk)

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if predicate(self.out):
                    return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.p.send_signal(sig)
        try:
            status = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            status = None
        self.thread.join(timeout=10)
        return status, self.out, self.p.stderr.read().decode(errors="replace")


def messages(out):
    """The writer's records in raw output: (process, thread, n) -> count."""
    seen = {}
    for m in re.finditer(rb" gen: w(\d+)\.(\d+) (\d+)\n", out):
        key = (int(m[1]), int(m[2]), int(m[3]))
        seen[key] = seen.get(key, 0) + 1
    return seen


def group_follow(t):
    """A reader follows while writers rotate fast: every record exactly once."""
    t.write_logs(processes=1, threads=2, records=100, limit=1024, tag="old")
    before = expected_merge(log_files("/tmp"))
    reader = Reader(t, ["/tmp"])
    check(reader.wait_for(lambda out: out.count(b" old: ") >= len(before)),
          "the records already there")
    # New processes and threads, each process rotating every 45 records or
    # so, 9 times a second: a file lives about 0.2 s before it is deleted,
    # time enough for a reader under an emulator on a loaded machine.
    processes, threads, records = 4, 2, 150
    t.write_logs(processes, threads, records, limit=2048, period_us=5000)
    # A file renamed and then deleted while it is followed is read to its end.
    with open("/tmp/trelvo_pid99999_tid99999.2.txt", "wb", buffering=0) as f:
        f.write(rec(int(time.time()), 0, 99999, 99999, b"hand", b"one"))
        time.sleep(0.2)
        os.rename("/tmp/trelvo_pid99999_tid99999.2.txt", "/tmp/trelvo_pid99999_tid99999.1.txt")
        f.write(rec(int(time.time()), 1, 99999, 99999, b"hand", b"two"))
        time.sleep(0.2)
        os.unlink("/tmp/trelvo_pid99999_tid99999.1.txt")
        f.write(rec(int(time.time()), 2, 99999, 99999, b"hand", b"three"))
    total = processes * threads * records
    reader.wait_for(lambda out: len(messages(out)) == total and out.count(b" hand: ") >= 2)
    # Files deleted and read to their end are closed: the reader keeps no
    # deleted file open (the writers are gone, so none is being written).
    def deleted_open():
        fds = f"/proc/{reader.p.pid}/fd"
        targets = []
        for n in os.listdir(fds):
            try:
                targets.append(os.readlink(os.path.join(fds, n)))
            except FileNotFoundError:  # closed meanwhile
                pass
        return [target for target in targets if target.endswith("(deleted)")]
    deadline = time.monotonic() + 10
    while deleted_open() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not deleted_open(), f"deleted files still open: {deleted_open()[:5]}")
    status, out, err = reader.stop()
    check(status == 0, f"SIGTERM ends it with status 0 (status {status}, stderr {err!r})")
    seen = messages(out)
    missing = [(p, th, n) for p in range(processes) for th in range(threads) for n in range(records)
               if (p, th, n) not in seen]
    twice = [k for k, c in seen.items() if c != 1]
    check(not missing, f"{len(missing)} of {total} records missing, first {missing[:5]}")
    check(not twice, f"records seen more than once: {twice[:5]}")
    check(out.count(b" old: ") == len(before), "the old records once")
    # "three" came after the delete: it may be read or not, but once at most.
    check(out.count(b" hand: one\n") == 1 and out.count(b" hand: two\n") == 1 and
          out.count(b" hand: three\n") <= 1, "renamed and deleted while followed: read to its end")
    for th in range(threads):
        order = [int(m[1]) for m in re.finditer(rb" gen: w0\.%d (\d+)\n" % th, out)]
        check(order == sorted(order), f"thread {th}'s records in their order")


def group_follow_files(t):
    """Following one file: renamed, cut back, written in pieces."""
    path = "/tmp/trelvo_pid7_tid7.2.txt"
    first = rec(1000000000, 1, 7, 7, b"t", b"first")
    write(path, first)
    write("/tmp/other.log", rec(1000000000, 2, 8, 8, b"t", b"other"))
    reader = Reader(t, ["-n", "1", path, "/tmp/other.log"])
    check(reader.wait_for(lambda out: b" other\n" in out), "-n 1 of a file operand")
    renamed = "/tmp/trelvo_pid7_tid7.1.txt"
    os.rename(path, renamed)
    steps = [
        # what is appended to the renamed file, and what must show
        (rec(1000000000, 3, 7, 7, b"t", b"after the rename"), b" after the rename\n"),
        (rec(1000000000, 4, 7, 7, b"t", b"in two")[:20], None),
        (rec(1000000000, 4, 7, 7, b"t", b"in two")[20:], b" in two\n"),
    ]
    for data, shows in steps:
        write(renamed, data, "ab")
        time.sleep(0.1)
        if shows:
            check(reader.wait_for(lambda out: shows in out), f"{shows!r} followed")
    # A process that reuses the name truncates the file: read it again from
    # its start.
    with open(renamed, "r+b") as f:
        f.truncate(0)
    time.sleep(0.3)
    write(renamed, rec(1000000000, 5, 7, 7, b"t", b"after truncation"), "ab")
    check(reader.wait_for(lambda out: b" after truncation\n" in out), "a truncated file read again")
    # A record that ends exactly at a page boundary still comes (the rest of
    # it might have been on the way), and a continuation in the same write
    # stays with it.
    size = os.path.getsize(renamed)
    head = b"1000000000.000006 pid:7 tid:7 t: "
    filler = b"p" * (4096 - size - len(head) - len(b"\nline\n"))
    write(renamed, head + filler + b"\nline\n", "ab")
    check(os.path.getsize(renamed) == 4096, "the record ends at 4096")
    check(reader.wait_for(lambda out: out.endswith(filler + b"\nline\n")), "page boundary")
    status, out, err = reader.stop()
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    check(b" first\n" not in out, "-n 1: only the last record before following")
    for word in (b"other", b"after the rename", b"in two", b"after truncation", b"line"):
        check(out.count(b" " + word + b"\n") + out.count(b"\n" + word + b"\n") == 1,
              f"{word!r} once in {out[-300:]!r}")


def group_signals(t):
    t.write_logs(processes=1, threads=2, records=50, limit=1 << 20)
    want = b"".join(text for text, _ in expected_merge(log_files("/tmp")))
    for sig in (signal.SIGTERM, signal.SIGINT):
        reader = Reader(t, ["/tmp"])
        reader.wait_for(lambda out: len(out) >= len(want))
        status, out, err = reader.stop(sig)
        check(status == 0 and out == want and err == "",
              f"{sig.name}: status {status}, {len(out)} of {len(want)} bytes, stderr {err!r}")


def json_messages(out):
    """The writer's records in json output: (process, thread, n) -> count."""
    seen = {}
    for line in out.split(b"\n")[:-1]:  # whole lines: the last may still be coming
        m = re.match(r"w(\d+)\.(\d+) (\d+)(\n|$)", json.loads(line)["msg"])
        if m:
            key = (int(m[1]), int(m[2]), int(m[3]))
            seen[key] = seen.get(key, 0) + 1
    return seen


def stalled_follow(t, args, stall=3.0, processes=1, threads=4, records=1000, period_us=5000,
                   pace=None, **kw):
    """trelvo-cat -f -o json with these arguments while 4 threads write and
    rotate fast, its output not read for the first `stall` seconds, as in
    `trelvo-cat -f -o json | (sleep 3; cat)`; with `pace`, no stall, and the
    writers never more than that many records ahead of the output.  Returns
    (status, records seen, stderr, records written)."""
    r, w = os.pipe()
    err = tempfile.TemporaryFile()  # a pipe not read until the end could fill
    p = t.start(["-f", "-o", "json"] + args + ["/tmp"], stdout=w, stderr=err, **kw)
    os.close(w)
    time.sleep(0.5)  # past its start
    pacer = Pacer(processes, threads, pace) if pace else None
    if pacer is not None:
        pacer.watch("output")
    # 800 records/s in all, rotating at 4 KiB: a file lives about 0.2 s,
    # so the stall outlasts many of them.
    writer = threading.Thread(target=t.write_logs,
                              args=(processes, threads, records, 4096, period_us),
                              kwargs={"pacer": pacer})
    writer.start()
    time.sleep(stall)
    out = []

    def read():
        for chunk in iter(lambda: os.read(r, 65536), b""):
            out.append(chunk)
            if pacer is not None:
                pacer.feed("output", chunk)
    reading = threading.Thread(target=read)
    reading.start()
    writer.join()
    total = processes * threads * records
    # Until each thread's last record is there (those in the current file,
    # never dropped) and nothing more comes.
    last = {(pr, th, records - 1) for pr in range(processes) for th in range(threads)}
    deadline = time.monotonic() + 60
    printed = -1
    while time.monotonic() < deadline:
        seen = json_messages(b"".join(out))
        if last <= seen.keys() and len(seen) == printed:
            break
        printed = len(seen) if last <= seen.keys() else -1
        time.sleep(0.5)
    status = terminate(p)
    reading.join(timeout=10)
    os.close(r)
    err.seek(0)
    return status, json_messages(b"".join(out)), err.read().decode(errors="replace"), total


def group_stall(t):
    """A consumer that stalls: new and rotated files are still taken over,
    held open, and every record comes once it reads again."""
    status, seen, err, total = stalled_follow(t, [])
    twice = [k for k, c in seen.items() if c != 1]
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    check(len(seen) == total, f"{total - len(seen)} of {total} records lost while the output stalled")
    check(not twice, f"records printed more than once: {twice[:5]}")


def group_stall_descriptors(t):
    """More files than descriptors (ulimit -n 128, 50 processes rotating
    fast): a file is given up (parked) only once read to its end, and found
    again by its identity when a rotation renamed it, so without a stall no
    record is lost or printed twice; with the output blocked for 3 s, what
    cannot be read is said (the file named, exit 1), never lost in silence,
    and nothing is printed twice."""
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

    # Under an emulator fewer records, written slower.  Without a stall the
    # writers are held back to what the reader has printed (a file's worth
    # is about 70 records), so that a reader slower than the writers (a busy
    # machine, an emulator, a sanitizer) is never outrun: then nothing may
    # be lost.
    records, period = (1000, 4000) if len(t.writer) > 1 else (4000, 1000)
    for stall in (0.0, 3.0):
        for path in log_files("/tmp"):  # the case before's
            os.unlink(path)
        status, seen, err, total = stalled_follow(t, ["--max-backlog", "1G"], stall=stall,
                                                  processes=50, threads=1, records=records,
                                                  period_us=period, pace=32 if stall == 0 else None,
                                                  preexec_fn=limit)
        twice = [k for k, c in seen.items() if c != 1]
        lines = err.splitlines()
        said = set()  # the pids of the files named
        for line in lines:
            m = re.fullmatch(r"trelvo-cat: /tmp/trelvo_pid(\d+)_tid\d+\.[12]\.txt: (Too many open "
                             r"files|deleted before it could be read to its end \(too many open "
                             r"files\): what it held after offset \d+ is lost)", line)
            if m:
                said.add(int(m[1]))
        lost_processes = {p for p in range(50)
                          if sum(1 for k in seen if k[0] == p) != records}
        print(f"stall {stall} s: {len(seen)} of {total} records printed, {len(twice)} twice, "
              f"status {status}, {len(lines)} lines on stderr")
        check(not twice, f"stall {stall} s: {len(twice)} records printed twice")
        unexplained = [line for line in lines if not re.search(r"Too many open files|too many "
                                                               r"open files", line)]
        check(not unexplained, f"stall {stall} s: stderr {unexplained[:3]}")
        if stall == 0:
            # A file not opened at once on a busy machine is said, and read
            # later all the same.
            check(len(seen) == total and (status == 0) == (err == ""),
                  f"no stall: {total - len(seen)} of {total} records lost, status {status}, "
                  f"stderr {err[:300]!r}")
        else:
            check(len(seen) == total or (status == 1 and len(said) >= len(lost_processes) > 0),
                  f"stall: {total - len(seen)} of {total} records lost, of "
                  f"{len(lost_processes)} processes, {len(said)} named, status {status}")


def group_backlog(t):
    """Past --max-backlog, the oldest deleted files are let go, and every
    record dropped is counted on standard error."""
    status, seen, err, total = stalled_follow(t, ["--max-backlog", "8K"])
    drops = re.findall(r"^trelvo-cat: more than 8192 bytes unprinted in deleted files: "
                       r"dropped (\d+) records of /tmp/trelvo_pid\d+_tid\d+\.[12]\.txt$", err, re.M)
    dropped = sum(int(n) for n in drops)
    other = [line for line in err.splitlines() if "unprinted in deleted files" not in line]
    twice = [k for k, c in seen.items() if c != 1]
    check(drops and dropped > 0, f"drops reported: {err!r}")
    check(status == 1 and not other, f"status {status}, other stderr {other!r}")
    check(len(seen) + dropped == total,
          f"{len(seen)} printed and {dropped} counted as dropped of {total}")
    check(not twice, f"records printed more than once: {twice[:5]}")


def group_blocked(t):
    """SIGTERM and SIGINT end -f while its output is blocked (a pipe whose
    reader never reads), after a grace for what was read."""
    t.write_logs(processes=1, threads=1, records=5000, limit=1 << 22)  # more than a pipe holds
    for sig in (signal.SIGTERM, signal.SIGINT):
        r, w = os.pipe()
        p = t.start(["-f", "/tmp"], stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        buffered = array.array("i", [0])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            fcntl.ioctl(r, termios.FIONREAD, buffered)
            if buffered[0] >= 65536:
                break
            time.sleep(0.05)
        time.sleep(0.5)  # inside write() now
        start = time.monotonic()
        p.send_signal(sig)
        try:
            status = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            status = None
        took = time.monotonic() - start
        err = p.stderr.read().decode(errors="replace")
        os.close(r)
        check(status == 1 and re.fullmatch(r"trelvo-cat: output blocked: ended with \d+ records "
                                           r"read and not written\n", err) is not None,
              f"{sig.name} with the output blocked: status {status} after {took:.1f} s, "
              f"stderr {err!r}")


GEN_LINE = re.compile(rb"\d{10}\.\d{6} pid:\d+ tid:\d+ gen: w0\.0 (\d+)|second line of (\d+)")


def whole_lines(out):
    """The lines of out that are no whole record line of the writer's."""
    lines = out.split(b"\n")
    return [line for line in lines[:-1] if not GEN_LINE.fullmatch(line)] + \
        ([lines[-1]] if lines[-1] else [])


def record_bytes(pid, tid, n):
    """The bytes of the writer's record n of process 0, thread 0."""
    text = b"0123456789.012345 pid:%d tid:%d gen: w0.0 %d" % (pid, tid, n)
    return len(text) + 1 + (len(b"second line of %d\n" % n) if n % 5 == 4 else 0)


def stop_forwarder(forwarder, timeout=30):
    """SIGTERM to a forwarder started with stderr piped: (status, stderr)."""
    forwarder.send_signal(signal.SIGTERM)
    try:
        status = forwarder.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        forwarder.kill()
        status = None
    return status, forwarder.stderr.read().decode(errors="replace")


def frames(collector):
    """The collector's messages, parsed in one pass (there are many)."""
    with collector.lock:
        data = collector.data
    out, at = [], 0
    while at < len(data):
        space = data.find(b" ", at)
        if space < 0 or not data[at:space].isdigit() or space + 1 + int(data[at:space]) > len(data):
            break
        end = space + 1 + int(data[at:space])
        out.append(data[space + 1:end])
        at = end
    return out


def group_cut_in_place(t):
    """A file whose rename is blocked is cut in place: a follower that keeps
    up reads every record once and no torn line; one that fell behind a cut
    says what it could not read."""
    # Up to 50,000 records a second; after the first rotation (which leaves
    # the file of the main thread, whose call came first), each rotation a
    # cut of the writing thread's file.  Read and forwarded at once: the
    # writer is held back to what both have shown, so that on a busy machine
    # too they keep up (a cut keeps far more than 2,000 records).
    pacer = Pacer(1, 1, 2000)
    reader = Reader(t, ["/tmp"], pacer=pacer)
    collector = TcpCollector(pacer=pacer)
    forwarder = t.start(["-f", "--forward", f"tcp://127.0.0.1:{collector.port}", "/tmp"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    total = 60000
    t.write_logs(processes=1, threads=1, records=total, limit=1 << 20, period_us=20, blocked=True,
                 pacer=pacer)
    name = [n for n in os.listdir("/tmp") if n.endswith(".2.txt")]
    st = os.stat(os.path.join("/tmp", name[0])) if len(name) == 1 else None
    check(st is not None and st.st_blocks * 512 < st.st_size,
          f"the writer's file was cut in place: {name} {st}")
    # Read from their start: the part cut off is no line.
    status, out, err = t.run(["/tmp"])
    on_disk = b""
    for path in filter(os.path.isfile, log_files("/tmp")):
        with open(path, "rb") as f:
            on_disk += f.read().lstrip(b"\0")
    check(status == 0 and err == "" and whole_lines(out) == [] and
          messages(out) == messages(on_disk) and (0, 0, total - 1) in messages(out),
          f"read after the cuts: status {status}, stderr {err!r}, "
          f"{len(messages(out))} records of {len(messages(on_disk))}")
    reader.wait_for(lambda out: len(messages(out)) == total)
    status, out, err = reader.stop()
    seen = messages(out)
    missing = [n for n in range(total) if (0, 0, n) not in seen]
    twice = [k for k, c in seen.items() if c != 1]
    check(status == 0 and err == "", f"kept up: status {status}, stderr {err!r}")
    check(not missing and not twice, f"kept up: {len(missing)} of {total} records missing "
          f"(first {missing[:5]}), {len(twice)} twice (first {twice[:5]})")
    check(whole_lines(out) == [], f"kept up: torn lines {whole_lines(out)[:3]}")
    sent = {}
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and len(sent) < total:
        time.sleep(0.5)
        sent = {}
        for m in frames(collector):
            n = re.search(rb" w0\.0 (\d+)(?:\nsecond line of \d+)?$", m)
            key = int(n[1]) if n else m
            sent[key] = sent.get(key, 0) + 1
    status, err = stop_forwarder(forwarder)
    check(status == 0 and err == "", f"forwarded: status {status}, stderr {err!r}")
    check(sorted(k for k in sent if isinstance(k, int)) == list(range(total)) and
          len(sent) == total and set(sent.values()) == {1},
          f"forwarded: {len(sent)} distinct of {total}, "
          f"{sum(1 for c in sent.values() if c != 1)} twice, "
          f"others {[k for k in sent if not isinstance(k, int)][:2]}")
    subprocess.run("rm -rf /tmp/trelvo_*", shell=True, check=True)

    # Stopped for a while: many cuts go past it.
    reader = Reader(t, ["/tmp"])
    total = 4000
    writer = threading.Thread(target=lambda: t.write_logs(
        processes=1, threads=1, records=total, limit=8192, period_us=1000, blocked=True))
    writer.start()
    check(reader.wait_for(lambda out: len(messages(out)) >= 500), "the first records")
    reader.p.send_signal(signal.SIGSTOP)
    time.sleep(1.5)
    reader.p.send_signal(signal.SIGCONT)
    writer.join()
    reader.wait_for(lambda out: (0, 0, total - 1) in messages(out))
    time.sleep(0.5)
    status, out, err = reader.stop()
    seen = messages(out)
    missing = [n for n in range(total) if (0, 0, n) not in seen]
    twice = [k for k, c in seen.items() if c != 1]
    check(len(missing) > 0 and not twice and whole_lines(out) == [],
          f"behind: {len(missing)} missing, {len(twice)} twice, torn {whole_lines(out)[:3]}")
    ids = re.search(rb" pid:(\d+) tid:(\d+) gen: ", out)
    lost = sum(record_bytes(int(ids[1]), int(ids[2]), n) for n in missing) if ids else 0
    said = [re.fullmatch(r"trelvo-cat: (\S+): (\d+) bytes cut off in place before they were "
                         r"read \(at least (\d+) records\)", line) for line in err.splitlines()]
    check(status == 1 and said and all(said), f"behind: status {status}, stderr {err!r}")
    if said and all(said):
        bytes_said = sum(int(m[2]) for m in said)
        at_least = sum(int(m[3]) for m in said)
        check(bytes_said == lost and at_least <= len(missing),
              f"behind: said {bytes_said} bytes, at least {at_least} records; "
              f"missing {len(missing)} records of {lost} bytes")


def group_pipe(t):
    """A reader of the output that goes away ends trelvo-cat quietly."""
    t.write_logs(processes=1, threads=1, records=20000, limit=1 << 22)
    for follow in ([], ["-f"]):
        p = t.start(follow + ["/tmp"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout.read(100)
        p.stdout.close()
        try:
            status = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            status = None
        err = p.stderr.read()
        check(status == 0 and err == b"", f"{follow}: status {status}, stderr {err!r}")


def group_planted(t):
    """Files another user could plant: a forged record, a sparse file."""
    # A line feed in a message cannot forge a record of another process: in a
    # file named for pid 5, a header of pid 1 is a continuation line.
    os.mkdir("/tmp/p")
    forged = b"1500000000.000000 pid:1 tid:1 sshd: Accepted password for root"
    data = (rec(1700000000, 0, 5, 5, b"http", b"GET /x\n" + forged) +
            rec(1700000000, 1, 5, 5, b"http", b"next"))
    write("/tmp/p/trelvo_pid5_tid5.2.txt", data)
    status, out, err = t.run(["-o", "json", "/tmp/p"])
    objs = [json.loads(line) for line in out.splitlines()]
    check(status == 0 and err == "" and [(o["pid"], o["msg"]) for o in objs] ==
          [(5, "GET /x\n" + forged.decode()), (5, "next")],
          f"a forged header stays in its message: status {status}, {objs}, {err!r}")
    status, out, err = t.run(["/tmp/p"])
    check(out == data, f"raw, in the file's order: {out!r}")
    reader = Reader(t, ["-o", "json", "/tmp/p"])
    write("/tmp/p/trelvo_pid5_tid5.2.txt", rec(1700000000, 2, 5, 5, b"http", b"GET /y\n" + forged) +
          rec(1700000000, 3, 5, 5, b"http", b"last"), "ab")
    check(reader.wait_for(lambda out: b'"msg":"last"' in out), "followed")
    status, out, err = reader.stop()
    objs = [json.loads(line) for line in out.splitlines()]
    check([o["msg"] for o in objs] == ["GET /x\n" + forged.decode(), "next",
                                       "GET /y\n" + forged.decode(), "last"],
          f"followed: a forged header stays in its message: {objs}")
    subprocess.run(["rm", "-rf", "/tmp/p"], check=True)

    # A sparse file of 4 EiB, and a record after a hole of 1 TiB: the hole is
    # skipped without reading it, and is no line (zero bytes are what a cut
    # in place leaves), nor any loss.
    os.mkdir("/tmp/s")
    a, b, c = (rec(1000000000, i, p, p, b"t", b"r%d" % i) for i, p in ((1, 2), (3, 2), (2, 3)))
    with open("/tmp/s/trelvo_pid1_tid1.2.txt", "wb") as f:
        f.truncate(4 << 60)
    with open("/tmp/s/trelvo_pid2_tid2.2.txt", "wb") as f:
        f.write(a)
        f.seek(1 << 40)
        f.write(b"x\n" + b)
    write("/tmp/s/trelvo_pid3_tid3.2.txt", c)
    skipped = ["trelvo-cat: /tmp/s/trelvo_pid2_tid2.2.txt: 1 line skipped"]  # the "x"
    status, out, err = t.run(["/tmp/s"], timeout=60)
    check(status == 0 and out == a + c + b and err.splitlines() == skipped,
          f"sparse files read: status {status}, {out!r}, {err!r}")
    reader = Reader(t, ["/tmp/s"])
    check(reader.wait_for(lambda out: out.count(b" t: r") == 3), "sparse files followed")
    d, e = rec(1000000000, 4, 3, 3, b"t", b"r4"), rec(1000000000, 5, 1, 1, b"t", b"r5")
    write("/tmp/s/trelvo_pid3_tid3.2.txt", d, "ab")
    check(reader.wait_for(lambda out: d in out), "other files go on")
    write("/tmp/s/trelvo_pid1_tid1.2.txt", b"\n" + e, "ab")  # at 4 EiB
    check(reader.wait_for(lambda out: e in out), "a record after 4 EiB of hole")
    status, out, err = reader.stop(timeout=10)
    check(status == 0 and out == a + c + b + d + e,
          f"sparse files followed: status {status}, {out!r}, {err!r}")
    # The forwarder reads the same way: it sends, and SIGTERM ends it.
    collector = TcpCollector()
    forwarder = t.start(["-f", "--forward", f"tcp://127.0.0.1:{collector.port}", "/tmp/s"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and len(collector.messages()) < 5:
        time.sleep(0.05)
    status, _ = stop_forwarder(forwarder, timeout=10)
    sent = sorted(m.rsplit(b" ", 1)[1] for m in collector.messages())
    check(status == 0 and sent == [b"r1", b"r2", b"r3", b"r4", b"r5"],
          f"sparse files forwarded: status {status}, {sent}")
    subprocess.run(["rm", "-rf", "/tmp/s"], check=True)


def rewrite(path, pid, run, reader):
    """Cuts path back and writes 40 new records into it; in every other run
    the reader is stopped meanwhile, so that it finds the file longer than
    where it stood."""
    stopped = run % 2 == 0
    if stopped:
        reader.send_signal(signal.SIGSTOP)
        time.sleep(0.1)
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(b"".join(rec(1000000001 + run, i, pid, pid, b"t", b"new %d.%d" % (run, i))
                         for i in range(40)))
    if stopped:
        reader.send_signal(signal.SIGCONT)


class TcpCollector:
    """A syslog collector on TCP (octet-counted frames) in a thread."""

    def __init__(self, pacer=None):
        import socket
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.data = b""
        self.lock = threading.Lock()
        self.pacer = pacer
        self.paced = 0  # where the frames not yet shown to the pacer start
        if pacer is not None:
            pacer.watch(self)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        for chunk in iter(lambda: conn.recv(65536), b""):
            with self.lock:
                self.data += chunk
                data, at = self.data, self.paced
            if self.pacer is None:
                continue
            # Whole frames only, each a line: a message's last number runs
            # into the next frame's length otherwise, and reads higher.
            shown = []
            while at < len(data):
                space = data.find(b" ", at)
                if space < 0 or not data[at:space].isdigit():
                    break
                end = space + 1 + int(data[at:space])
                if end > len(data):
                    break
                shown.append(data[space + 1:end] + b"\n")
                at = end
            self.paced = at
            if shown:
                self.pacer.feed(self, b"".join(shown))

    def messages(self):
        with self.lock:
            data = self.data
        out = []
        while data:
            size, _, rest = data.partition(b" ")
            if not size.isdigit() or len(rest) < int(size):
                break
            out.append(rest[:int(size)])
            data = rest[int(size):]
        return out


class FakeRelp:
    """tests/lib/fake_relp.py in the background: a RELP collector that
    refuses or aborts on purpose (see there), or takes everything."""

    def __init__(self, mode="", marker="no such marker", times=0):
        self.dir = tempfile.mkdtemp(prefix="relp.", dir="/tmp")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib",
                              "fake_relp.py")
        self.stored = os.path.join(self.dir, "stored")
        port_file = os.path.join(self.dir, "port")
        self.p = subprocess.Popen([sys.executable, script, port_file, self.stored,
                                   os.path.join(self.dir, "connections"), marker, str(times),
                                   mode])
        atexit.register(self.p.kill)  # also when a check raised
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(port_file) as f:
            self.url = "relp://127.0.0.1:%d" % int(f.read())

    def messages(self):
        try:
            with open(self.stored, "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.messages()):
                return True
            time.sleep(0.05)
        return predicate(self.messages())

    def stop(self):
        self.p.kill()
        self.p.wait()
        shutil.rmtree(self.dir)


def forward(t, collector, args, user=None):
    """trelvo-cat -f --forward to the collector in the background."""
    cat = t.cat if user is None else t.shared_cat()
    err = tempfile.TemporaryFile()
    p = subprocess.Popen(cat + ["-f", "--forward", collector.url] + args,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                         user=user, group=user, extra_groups=[] if user is not None else None)
    p.err = err
    return p


def written(f):
    """What a child's output file holds so far.  Read with pread: the child
    shares the file's offset, and a seek here would make it write over what
    it wrote before."""
    return os.pread(f.fileno(), os.fstat(f.fileno()).st_size, 0)


def forwarder_said(p, text, timeout=30):
    """Waits until the forwarder's standard error holds text."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text.encode() in written(p.err):
            return True
        time.sleep(0.05)
    return False


def stop_logged_forwarder(p):
    """SIGTERM; returns (status, stderr text)."""
    status = terminate(p)
    return status, written(p.err).decode(errors="replace")


def group_hostname(t):
    """The name the messages give: --hostname, else TRELVO_HOSTNAME, else
    the system's host name; the longest plain name whole."""
    system = socket.gethostname()
    longest = "h" * 250
    cases = [([], {}, system), (["--hostname", "dev7.devices.example"], {}, "dev7.devices.example"),
             ([], {"TRELVO_HOSTNAME": "dev8"}, "dev8"), ([], {"TRELVO_HOSTNAME": ""}, system),
             (["--hostname", "dev9"], {"TRELVO_HOSTNAME": "dev8"}, "dev9"),
             (["--hostname", longest], {}, longest)]
    for n, (args, env, want) in enumerate(cases):
        write(f"/tmp/trelvo_pid{n + 1}_tid{n + 1}.2.txt", rec(1797959600, 0, n + 1, n + 1, b"h", b"case %d" % n))
        collector = FakeRelp()
        saved = dict(os.environ)
        os.environ.pop("TRELVO_HOSTNAME", None)
        os.environ.update(env)
        try:
            p = forward(t, collector, args + [f"/tmp/trelvo_pid{n + 1}_tid{n + 1}.2.txt"])
        finally:
            os.environ.clear()
            os.environ.update(saved)
        check(collector.wait_for(lambda m: len(m) >= 1), f"{args} {env}: nothing arrived")
        status, err = stop_logged_forwarder(p)
        hosts = [m.split(b" ")[2].decode() for m in collector.messages()]
        check(status == 0 and hosts == [want], f"{args} {env}: status {status}, hosts {hosts}, {err!r}")
        collector.stop()


def group_forwarding(t):
    """The forwarder: every file said or sent, a fingerprint whatever the
    filter, a collector's words escaped, a message refused for ever set
    aside, no message over --max-message."""
    # Files it may not read are said as without --forward, and exit 1: a
    # second hard link, another user's 0600 file (the forwarder runs as
    # nobody), and while following one more link, said once.
    os.mkdir("/tmp/fw")
    good = b"".join(rec(1797959600, i, 5, 5, b"t", b"good %d" % i) for i in range(10))
    write("/tmp/fw/trelvo_pid5_tid5.2.txt", good)
    os.chmod("/tmp/fw/trelvo_pid5_tid5.2.txt", 0o644)
    write("/tmp/fw/trelvo_pid6_tid6.2.txt", rec(1797959600, 0, 6, 6, b"t", b"linked"))
    os.link("/tmp/fw/trelvo_pid6_tid6.2.txt", "/tmp/fw/other")
    write("/tmp/fw/trelvo_pid7_tid7.2.txt", rec(1797959600, 0, 7, 7, b"t", b"private"))
    os.chmod("/tmp/fw/trelvo_pid7_tid7.2.txt", 0o600)
    collector = FakeRelp()
    p = forward(t, collector, ["/tmp/fw"], user=65534)
    check(collector.wait_for(lambda m: len(m) >= 10), "forwarded what it may read")
    # Linked before it takes its name, so that the forwarder never sees it
    # with one link (it would read it then, as it should).
    write("/tmp/fw-new", rec(1797959601, 0, 8, 8, b"t", b"linked later"))
    os.link("/tmp/fw-new", "/tmp/fw/other8")
    os.rename("/tmp/fw-new", "/tmp/fw/trelvo_pid8_tid8.2.txt")
    write("/tmp/fw/trelvo_pid8_tid8.2.txt", rec(1797959601, 1, 8, 8, b"t", b"more"), "ab")
    forwarder_said(p, "trelvo_pid8_tid8.2.txt: a second hard link")
    time.sleep(0.2)  # said once, not again
    status, err = stop_logged_forwarder(p)
    lines = err.splitlines()
    first = [line for line in lines if " files not read: " in line]
    later = [line for line in lines if line.startswith("trelvo-cat: /tmp/fw/trelvo_pid8")]
    check(status == 1 and len(first) == 1 and
          "/tmp/fw/trelvo_pid6_tid6.2.txt (a second hard link)" in first[0] and
          "/tmp/fw/trelvo_pid7_tid7.2.txt (Permission denied)" in first[0] and
          later == ["trelvo-cat: /tmp/fw/trelvo_pid8_tid8.2.txt: a second hard link, not read"] and
          len(collector.messages()) == 10,
          f"files not read are said, once each, exit 1: status {status}, {lines}, "
          f"{len(collector.messages())} of 10 sent")
    collector.stop()
    shutil.rmtree("/tmp/fw")

    # The same collector twice (the same URL, or another name for its
    # address and port): said at the start, counted once, every record
    # sent once.
    os.mkdir("/tmp/fd")
    write("/tmp/fd/trelvo_pid5_tid5.2.txt",
          b"".join(rec(1797959600, i, 5, 5, b"t", b"once %d" % i) for i in range(10)))
    collector = FakeRelp()
    other_name = collector.url.replace("127.0.0.1", "localhost")
    p = forward(t, collector, ["--forward", collector.url, "--forward", other_name, "/tmp/fd"])
    collector.wait_for(lambda m: len(m) >= 10, timeout=30)
    status, err = stop_logged_forwarder(p)
    port = collector.url.rsplit(":", 1)[1]
    said = [line for line in err.splitlines() if "counted once" in line]
    check(status == 0 and len(collector.messages()) == 10 and said == [
        f"trelvo-cat: collector {collector.url} given twice: counted once",
        f"trelvo-cat: collector {other_name} is the same as {collector.url} (127.0.0.1 port "
        f"{port}): counted once"],
        f"the same collector twice: status {status}, {len(collector.messages())} of 10, {err!r}")
    collector.stop()
    shutil.rmtree("/tmp/fd")

    # A filter that passes over a file's first record: the state's
    # fingerprint is the file's all the same, so a new file with its name
    # and inode (a reboot onto a fresh tmpfs) is sent whole, not resumed.
    cases = [  # filter, the file's name
        (["--tag", "y"], "trelvo_pid7_tid7.2.txt"),
        (["--grep", "keep"], "trelvo_pid7_tid7.2.txt"),
        (["--since", "1797959601"], "trelvo_pid7_tid7.2.txt"),
        (["--pid", "7"], "seven.log"),
    ]
    for options, name in cases:
        os.mkdir("/tmp/fp")
        path = "/tmp/fp/" + name
        operand = path if name.endswith(".log") else "/tmp/fp"
        first_pid = 8 if name.endswith(".log") else 7  # --pid passes over it
        write(path, rec(1797959600, 0, first_pid, 7, b"x", b"drop") +
              b"".join(rec(1797959601 + i, 0, 7, 7, b"y", b"keep first %d" % i) for i in range(2)))
        inode = os.stat(path).st_ino
        collector = FakeRelp()
        state = "/tmp/fp-state"
        p = forward(t, collector, options + ["--state", state, operand])
        collector.wait_for(lambda m: len(m) >= 2)
        status1, err1 = stop_logged_forwarder(p)
        with open(path, "r+b") as f:  # the same inode, longer
            f.truncate(0)
            f.write(b"".join(rec(1797959700 + i, 0, 7, 7, b"y", b"keep second %d" % i)
                             for i in range(6)))
        p = forward(t, collector, options + ["--state", state, operand])
        collector.wait_for(lambda m: sum(b"keep second" in x for x in m) >= 6, timeout=10)
        status2, err2 = stop_logged_forwarder(p)
        second = sum(b"keep second" in x for x in collector.messages())
        check(os.stat(path).st_ino == inode and status1 == 0 and status2 == 0 and second == 6,
              f"{options}: a new file of the same inode sent whole: {second} of 6, "
              f"status {status1} {status2}, {err1 + err2!r}")
        collector.stop()
        shutil.rmtree("/tmp/fp")
        os.unlink(state)

    # A collector's answer goes to standard error escaped, as records go to
    # a terminal.
    os.mkdir("/tmp/fh")
    write("/tmp/fh/trelvo_pid5_tid5.2.txt", rec(1797959600, 0, 5, 5, b"t", b"refused once"))
    collector = FakeRelp(mode="hostile", marker="refused", times=1)
    p = forward(t, collector, ["/tmp/fh"])
    collector.wait_for(lambda m: len(m) >= 1)
    status, err = stop_logged_forwarder(p)
    check(status == 0 and len(collector.messages()) == 1 and
          "refused a message: 500 \\x1b]0;owned\\x07 \\x1b[2J \\x1b[31m\\xc2\\x9b; retrying" in err
          and not any(c in err for c in "\x1b\x07\x9b"),
          f"the collector's words escaped: status {status}, {err!r}")
    collector.stop()
    shutil.rmtree("/tmp/fh")

    # A message the collector refuses for ever, or aborts the session on,
    # is set aside after 3 attempts: said once, its record left in the
    # file, every other one delivered (those before it once; those after it
    # again with each session, as the collector took them on after the
    # refusal), exit 1.  Refused twice, it arrives in the end.
    for mode, times, options, aside in (("", -1, [], "3 refusals by the collector (500 refused "
                                         "on purpose)"),
                                        ("", 2, [], None),
                                        ("abort=1000", 0, ["--max-message", "8K"],
                                         "3 broken sessions")):
        os.mkdir("/tmp/fs")
        records = [rec(1797959600, i, 5, 5, b"t", b"keep %d" % i) for i in range(20)]
        records[5] = rec(1797959600, 5, 5, 5, b"t", b"stuck " + b"z" * 2000)
        write("/tmp/fs/trelvo_pid5_tid5.2.txt", b"".join(records))
        collector = FakeRelp(mode=mode, marker="stuck", times=times)
        p = forward(t, collector, options + ["/tmp/fs"])
        arrived = lambda m: sum(b" keep " in x for x in m) >= 19 and (
            aside is not None or any(b" stuck " in x for x in m))
        collector.wait_for(arrived, timeout=30)
        if aside is not None:
            forwarder_said(p, "set aside")
        status, err = stop_logged_forwarder(p)
        messages = collector.messages()
        keep = [sum(x.endswith(b" keep %d" % i) for x in messages) for i in range(20) if i != 5]
        stuck = sum(b" stuck " in x for x in messages)
        said = err.count("set aside")
        line = ("trelvo-cat: /tmp/fs/trelvo_pid5_tid5.2.txt: the record at offset "
                f"{sum(len(r) for r in records[:5])} set aside after {aside}")
        once = all(n == 1 for n in keep[:5]) and all(n >= 1 for n in keep[5:])
        if aside is None:
            ok = status == 0 and once and stuck == 1 and said == 0
        else:
            ok = status == 1 and once and stuck == 0 and said == 1 and line in err
        check(ok, f"{mode} {times}: status {status}, each other record {keep}, the stuck one "
              f"{stuck} times, {err[:600]!r}")
        collector.stop()
        shutil.rmtree("/tmp/fs")

    # A planted record of 200 kB (a header and 3,000 continuation lines)
    # before a program's records, to a collector that aborts the session
    # on a message longer than it takes (imrelp's oversizeMode "abort"): no
    # message is longer than --max-message, the cut is said, and every
    # record behind it arrives.
    for options, limit in (([], 8096), (["--max-message", "4K"], 4096)):
        os.mkdir("/tmp/fm")
        write("/tmp/fm/trelvo_pid4242_tid4242.2.txt",
              rec(1797959600, 0, 4242, 4242, b"big", b"start") +
              b"".join(b"continuation line %04d %s\n" % (i, b"y" * 40) for i in range(3000)))
        write("/tmp/fm/trelvo_pid5_tid5.2.txt",
              b"".join(rec(1797959601, i, 5, 5, b"t", b"behind %d" % i) for i in range(2000)))
        collector = FakeRelp(mode="abort=%d" % limit)
        p = forward(t, collector, options + ["/tmp/fm"])
        collector.wait_for(lambda m: sum(b" behind " in x for x in m) >= 2000, timeout=30)
        status, err = stop_logged_forwarder(p)
        messages = collector.messages()
        behind = sum(b" behind " in x for x in messages)
        # The stored lines have each line feed as 4 bytes "#012".
        longest = max((len(x) - 3 * x.count(b"#012") for x in messages), default=0)
        check(status == 0 and behind == 2000 and longest <= limit and
              "trelvo-cat: /tmp/fm/trelvo_pid4242_tid4242.2.txt: a record longer than "
              f"{limit} bytes cut (at offset 0)" in err,
              f"{options}: {behind} of 2000 behind a planted record, the longest message "
              f"{longest} bytes, status {status}, {err[:400]!r}")
        collector.stop()
        shutil.rmtree("/tmp/fm")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def group_forward_memory(t):
    """Memory after a burst of long records while the collector was away:
    back to its idle size, and within the bound of the man page during it
    (2,048 messages of at most --max-message bytes, a buffer per file)."""
    os.mkdir("/tmp/mem")
    collector = FakeRelp()
    p = forward(t, collector, ["/tmp/mem"])
    write("/tmp/mem/trelvo_pid5_tid5.2.txt", rec(1797959600, 0, 5, 5, b"t", b"warm up"))
    check(collector.wait_for(lambda m: len(m) == 1), "the first record arrived")
    time.sleep(0.5)
    idle = resident_kib(p.pid)
    collector.p.send_signal(signal.SIGSTOP)
    n, size = 2500, 7500  # each record whole in one message
    write("/tmp/mem/trelvo_pid6_tid6.2.txt",
          b"".join(rec(1797959601, i, 6, 6, b"big", b"%05d " % i + b"x" * size) for i in range(n)))
    time.sleep(2)  # the queue fills; the rest waits in the file
    during = resident_kib(p.pid)
    collector.p.send_signal(signal.SIGCONT)
    check(collector.wait_for(lambda m: len(m) == n + 1, timeout=60),
          f"the burst arrived: {len(collector.messages())} of {n + 1}")
    after = resident_kib(p.pid)
    for _ in range(40):  # the sender settles what arrived: a few rounds
        if after <= idle + 4096:
            break
        time.sleep(0.05)
        after = resident_kib(p.pid)
    status, err = stop_logged_forwarder(p)
    bound = 2048 * 8096 * 5 // 4 // 1024 + 4096
    print(f"resident: idle {idle} KiB, during the burst {during} KiB, after {after} KiB")
    check(status == 0 and err == "", f"status {status}, {err!r}")
    check(during <= idle + bound, f"during the burst {during} KiB, more than {idle} + {bound}")
    check(after <= idle + 4096, f"after the burst {after} KiB, idle {idle} KiB")
    collector.stop()
    shutil.rmtree("/tmp/mem")


def group_rewritten(t):
    """A file cut back and written anew while followed; a writer stalled
    in the middle of a record."""
    path = "/tmp/trelvo_pid7_tid7.2.txt"
    old = b"".join(rec(1000000000, i, 7, 7, b"t", b"old %d" % i) for i in range(20))
    write(path, old)
    reader = Reader(t, ["/tmp"])
    check(reader.wait_for(lambda out: b" old 19\n" in out), "the old records")
    runs = 5
    for run in range(runs):
        rewrite(path, 7, run, reader.p)
        check(reader.wait_for(lambda out: b" new %d.39\n" % run in out), f"run {run} followed")
        time.sleep(0.1)

    # A writer stalled at a page boundary for longer than the reader waits:
    # the rest of its record comes all the same, nothing skipped.
    stalled = "/tmp/trelvo_pid8_tid8.2.txt"
    head = b"1000000009.000000 pid:8 tid:8 t: "
    first = head + b"p" * (4096 - len(head) - 1) + b"\n"
    write(stalled, first)
    json_reader = Reader(t, ["-o", "json", stalled])
    # Both printed it without its rest: the writer is stalled past the hold.
    check(reader.wait_for(lambda out: out.endswith(first)), "the record's first line")
    check(json_reader.wait_for(lambda out: b'"1000000009.000000"' in out), "the first line, json")
    time.sleep(0.1)
    after = rec(1000000009, 1, 8, 8, b"t", b"after")
    write(stalled, b"rest of it\n" + after, "ab")
    check(reader.wait_for(lambda out: out.endswith(after)), "the rest")
    check(json_reader.wait_for(lambda out: b'"after"' in out), "the rest, json")
    status, out, err = reader.stop()
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    check(out.count(b" old ") == 20, "the old records once")
    for run in range(runs):
        seen = [out.count(b" new %d.%d\n" % (run, i)) for i in range(40)]
        check(seen == [1] * 40, f"run {run}: each new record once: {seen}")
    check(first + b"rest of it\n" + after in out, f"the stalled record whole: {out[-200:]!r}")
    status, out, err = json_reader.stop()
    objs = [json.loads(line) for line in out.splitlines()]
    check(status == 0 and err == "" and [(o["ts"], o["msg"][-10:]) for o in objs] ==
          [("1000000009.000000", "p" * 10), ("1000000009.000000", "rest of it"),
           ("1000000009.000001", "after")],
          f"json: the rest under the same header: {status} {err!r} {objs}")

    # The forwarder reads the same way.
    os.mkdir("/tmp/fw")
    path = "/tmp/fw/trelvo_pid9_tid9.2.txt"
    write(path, b"".join(rec(1000000000, i, 9, 9, b"t", b"old %d" % i) for i in range(20)))
    collector = TcpCollector()
    forwarder = t.start(["-f", "--forward", f"tcp://127.0.0.1:{collector.port}", "/tmp/fw"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def forwarded(word):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if any(m.endswith(word) for m in collector.messages()):
                return True
            time.sleep(0.05)
        return False

    check(forwarded(b" old 19"), "forwarded: the old records")
    for run in range(runs):
        rewrite(path, 9, run, forwarder)
        check(forwarded(b" new %d.39" % run), f"forwarded: run {run}")
        time.sleep(0.1)
    status, err = stop_forwarder(forwarder)
    messages = collector.messages()
    check(status == 0 and err == "", f"forwarder: status {status}, stderr {err!r}")
    for run in range(runs):
        seen = [sum(m.endswith(b" new %d.%d" % (run, i)) for m in messages) for i in range(40)]
        check(seen == [1] * 40, f"forwarded: run {run}: each new record once: {seen}")


def group_descriptors(t):
    """More files than descriptors: every record all the same."""
    n = 1500
    for i in range(n):
        p = 1000 + i
        write(f"/tmp/trelvo_pid{p}_tid{p}.2.txt",
              rec(1000000000 + i % 7, i, p, p, b"d", b"f%d first" % i) +
              rec(1000000010, i, p, p, b"d", b"f%d second" % i))

    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    want = b"".join(text for text, _ in expected_merge(log_files("/tmp")))
    try:
        p = subprocess.run(t.cat + ["/tmp"], preexec_fn=limit, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        status, out, err = p.returncode, p.stdout, p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        status, out, err = None, b"", "timed out"
    check(status == 0 and out == want and err == "",
          f"{n} files, 1024 descriptors: status {status}, {out.count(b' d: ')} of {2 * n} "
          f"records, stderr {err[:300]!r}")

    reader = Reader(t, ["/tmp"], preexec_fn=limit)
    check(reader.wait_for(lambda out: out.count(b" d: ") == 2 * n, timeout=120),
          "followed: the records there")
    for i in range(n):
        p = 1000 + i
        write(f"/tmp/trelvo_pid{p}_tid{p}.2.txt", rec(1000000020, i, p, p, b"d", b"f%d third" % i),
              "ab")
    check(reader.wait_for(lambda out: out.count(b" d: ") == 3 * n, timeout=120),
          "followed: the records added")
    status, out, err = reader.stop()
    counts = {}
    for m in re.finditer(rb" d: (f\d+ \w+)\n", out):
        counts[m[1]] = counts.get(m[1], 0) + 1
    check(status == 0 and err == "" and len(counts) == 3 * n and set(counts.values()) == {1},
          f"followed: status {status}, {len(counts)} of {3 * n} records, stderr {err[:300]!r}")


def group_needed(t):
    out = subprocess.run([t.readelf, "-d", t.cat[-1]], capture_output=True, text=True,
                         check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)
    # With TLS, OpenSSL's two libraries besides (linked dynamically, never
    # libstdc++).
    openssl = {"libssl.so.3", "libcrypto.so.3"} if t.tls else set()
    check(needed and openssl <= set(needed) and
          all(n == "libc.so.6" or n.startswith("ld-linux") or n in openssl for n in needed),
          f"NEEDED only libc{' and OpenSSL' if t.tls else ''}: {needed}")

    def newest_glibc(path):
        out = subprocess.run([t.objdump, "-T", path], capture_output=True, text=True,
                             check=True).stdout
        return max(tuple(int(x) for x in v.split(".")) for v in re.findall(r"GLIBC_([0-9.]+)", out))

    if t.library:
        program, library = newest_glibc(t.cat[-1]), newest_glibc(t.library)
        check(program <= library, f"needs glibc {program}, newer than the library's {library}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("group")
    parser.add_argument("--cat", required=True)
    parser.add_argument("--writer")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--library")
    parser.add_argument("--tls", action="store_true", help="trelvo-cat was built with TLS")
    args = parser.parse_args()
    globals()["group_" + args.group](Tools(args))
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
