#!/usr/bin/python3
"""A hostile user's tracer: seizes every process of its own uid whose command
line holds MARK (PTRACE_SEIZE, which needs no stop and no wait) and never
waits for any of them, so that an ended tracee stays out of its parent's
reach. With --release FIFO it then opens FIFO for writing and closes it, so a
tracee blocked opening that FIFO goes on and ends by itself.

   toolTracer.py MARK [--release FIFO]

Prints "ready" once it watches, and "seized PID" for each process it holds.
Runs until it is killed.
"""
import ctypes
import os
import sys
import time

sys.dont_write_bytecode = True
from procEntries import owner, read  # noqa: E402

PTRACE_SEIZE = 0x4206


def command_line(pid):
    return read("/proc/%d/cmdline" % pid)


def main():
    mark = sys.argv[1].encode()
    release = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--release" else None
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    me = os.getpid()
    uid = os.getuid()
    held = set()
    print("ready", flush=True)
    while True:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid == me or pid in held or owner(pid) != uid or mark not in command_line(pid):
                continue
            if libc.ptrace(PTRACE_SEIZE, pid, None, None) != 0:
                print("cannot seize %d: %s" % (pid, os.strerror(ctypes.get_errno())), flush=True)
                held.add(pid)
                continue
            held.add(pid)
            print("seized %d" % pid, flush=True)
            if release is not None:
                os.close(os.open(release, os.O_WRONLY))
        time.sleep(0.005)


main()
