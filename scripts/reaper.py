#!/usr/bin/env python3
"""Runs a command as the reaper of every process it starts, and ends with the command's status.

A process whose parent ended before it is handed to the nearest reaper, by default the system's
first process, and the processor time it took is then counted nowhere in the run: a window test
stops its program's process group at once, and the web engine's processes of the program are
left to whoever reaps them. Run through this, they come back here, and the processor seconds of
this process's children (bash's `times` in test.sh) hold everything the command started.

Processes the command leaves running are not waited for (the run must not hang on them): their
number is printed when there are any.
"""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def reap_ended(block_on=None):
    """Reaps every child that has ended; with `block_on`, waits until that one has. Answers the
    status of `block_on` (None when it was not reaped here)."""
    status = None
    while True:
        waiting = block_on is not None and status is None
        try:
            pid, st = os.waitpid(-1, 0 if waiting else os.WNOHANG)
        except ChildProcessError:
            return status
        except InterruptedError:
            continue
        if pid == 0:
            return status
        if pid == block_on:
            status = st


def main(argv):
    if not argv:
        print("usage: reaper.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        # Without it the command still runs; only the count of its orphans is lost.
        print(f"reaper.py: not a reaper ({os.strerror(ctypes.get_errno())})", file=sys.stderr)
    child = os.fork()
    if child == 0:
        try:
            os.execvp(argv[0], argv)
        except OSError as e:
            print(f"reaper.py: {argv[0]}: {e.strerror}", file=sys.stderr)
            os._exit(127)
    # A stop asked of this process goes to the command; an interrupt from the terminal reaches
    # the command by itself.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: os.kill(child, s))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    status = reap_ended(block_on=child)
    reap_ended()
    left = sum(1 for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == os.getpid())
    if left:
        print(
            f"reaper.py: {left} process(es) still running when the command ended, not counted",
            file=sys.stderr,
        )
    return os.waitstatus_to_exitcode(status) if status is not None else 1


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rfind(")") + 2 :].split()[1])


if __name__ == "__main__":
    code = main(sys.argv[1:])
    sys.exit(128 - code if code < 0 else code)
