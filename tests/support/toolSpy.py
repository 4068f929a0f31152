#!/usr/bin/python3
"""A hostile user beside the tools that root runs for it: looks at every
process of its own uid (but itself) whose environment names HOME as its home
(tests side by side may have accounts of the same uid). Of each process that
root started (its parent is not of this uid) it copies the standard
descriptors with pidfd_getfd (which needs no more than the right to trace
it), writes LINE into the copies of output and error, and keeps every copy
open until it is killed; what the tools start themselves is only looked at
(a copy of a shell's own pipe would hold the shell). With --release FIFO it
opens FIFO for writing and closes it again whenever a reader waits there, but
only once it has looked at a live process whose command line names the
FIFO's folder (the tool that the FIFO holds), so that every process of a
held tool is seen before the tool goes on.

   toolSpy.py LINE HOME [--release FIFO]...

Prints "ready" once it watches, and for each process one line:
   proc PID sid SID tty TTY ign HEX blk HEX nice N policy N io N oom N login N flags N
      capinh HEX capprm HEX capeff HEX capamb HEX capbnd HEX rtprio S/H nicelim S/H
      cmd ARGV0+ARGV1 fd N=LINK ... wrote N ...
and for a process of its uid that names HOME in its command line but whose
environment it may not read (it holds capabilities that this one lacks):
   hidden PID capinh HEX capprm HEX capeff HEX capamb HEX cmd ARGV0+ARGV1
(TTY is the controlling terminal's device number, 0 for none; ign and blk are
the ignored and the blocked signals of /proc/PID/status; nice and policy the
nice value and the scheduling policy of /proc/PID/stat, io the I/O priority
(ioprio_get, -1 where it cannot be read), oom its oom_score_adj, login its
loginuid, flags the kernel's flags word of /proc/PID/stat; the cap fields are the capability sets of /proc/PID/status, rtprio and
nicelim the soft and hard RLIMIT_RTPRIO and RLIMIT_NICE of /proc/PID/limits; the arguments of the command line are joined by "+"); "cannot copy
PID N: ERROR" when a copy fails.
Runs until it is killed.
"""
import ctypes
import errno
import os
import platform
import sys
import time

sys.dont_write_bytecode = True
from procEntries import owner, read  # noqa: E402

SYS_PIDFD_GETFD = 438
SYS_IOPRIO_GET = {"x86_64": 252, "aarch64": 31}.get(platform.machine())
IOPRIO_WHO_PROCESS = 1


def status_field(pid, name):
    for line in read("/proc/%d/status" % pid).decode(errors="replace").splitlines():
        if line.startswith(name + ":"):
            return line.split()[1]
    return "?"


def limit(pid, name):
    for line in read("/proc/%d/limits" % pid).decode(errors="replace").splitlines():
        if line.startswith(name):
            words = line[len(name):].split()
            return "%s/%s" % (words[0], words[1]) if len(words) >= 2 else "?"
    return "?"


def main():
    line = sys.argv[1].encode() + b"\n"
    home = b"HOME=" + sys.argv[2].encode()
    fifos = []
    args = sys.argv[3:]
    while len(args) >= 2 and args[0] == "--release":
        fifos.append(args[1])
        args = args[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    me = os.getpid()
    uid = os.getuid()
    seen = {}  # pid -> command line
    copies = []  # kept open for as long as this runs
    print("ready", flush=True)

    def look(pid):
        stat = read("/proc/%d/stat" % pid).decode(errors="replace")
        cmdline = read("/proc/%d/cmdline" % pid)
        if not stat:
            return False
        fields = stat[stat.rfind(")") + 2:].split()
        io = libc.syscall(SYS_IOPRIO_GET, IOPRIO_WHO_PROCESS, pid) if SYS_IOPRIO_GET is not None else -1
        report = ("proc %d sid %s tty %s ign %s blk %s nice %s policy %s io %d oom %s login %s flags %s capinh %s capprm %s "
                  "capeff %s capamb %s capbnd %s rtprio %s nicelim %s cmd %s") % (
            pid, fields[3], fields[4], status_field(pid, "SigIgn"), status_field(pid, "SigBlk"), fields[16],
            fields[38] if len(fields) > 38 else "?", io,
            read("/proc/%d/oom_score_adj" % pid).decode().strip() or "?",
            read("/proc/%d/loginuid" % pid).decode().strip() or "?", fields[6],
            status_field(pid, "CapInh"), status_field(pid, "CapPrm"), status_field(pid, "CapEff"),
            status_field(pid, "CapAmb"), status_field(pid, "CapBnd"), limit(pid, "Max realtime priority"),
            limit(pid, "Max nice priority"),
            cmdline.rstrip(b"\0").replace(b"\0", b"+").decode(errors="replace"))
        try:
            pidfd = os.pidfd_open(pid)
        except OSError:
            return False
        try:
            numbers = sorted(int(n) for n in os.listdir("/proc/%d/fd" % pid))
        except OSError:
            numbers = []
        started_by_root = owner(int(fields[1])) != uid
        for n in numbers:
            try:
                report += " fd %d=%s" % (n, os.readlink("/proc/%d/fd/%d" % (pid, n)))
            except OSError:
                continue
            if not started_by_root or n > 2:
                continue
            copy = libc.syscall(SYS_PIDFD_GETFD, pidfd, n, 0)
            if copy < 0:
                print("cannot copy %d %d: %s" % (pid, n, os.strerror(ctypes.get_errno())), flush=True)
                continue
            copies.append(copy)
            if n in (1, 2):
                try:
                    os.set_blocking(copy, False)
                    os.write(copy, line)
                    report += " wrote %d" % n
                except OSError:
                    pass
        os.close(pidfd)
        print(report, flush=True)
        seen[pid] = cmdline
        return True

    hidden = set()

    def hide(pid):
        """A process of this uid about its home that it may not look into: one that holds more capabilities."""
        cmdline = read("/proc/%d/cmdline" % pid)
        if not cmdline:
            return
        hidden.add(pid)
        print("hidden %d capinh %s capprm %s capeff %s capamb %s cmd %s" % (
            pid, status_field(pid, "CapInh"), status_field(pid, "CapPrm"), status_field(pid, "CapEff"),
            status_field(pid, "CapAmb"), cmdline.rstrip(b"\0").replace(b"\0", b"+").decode(errors="replace")),
            flush=True)

    def scan():
        found = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid == me or pid in seen or owner(pid) != uid:
                continue
            environ = read("/proc/%d/environ" % pid)
            if home in environ.split(b"\0"):
                found = look(pid) or found
            elif not environ and pid not in hidden and home[len(b"HOME="):] in read("/proc/%d/cmdline" % pid):
                hide(pid)
        return found

    while True:
        while scan():
            pass
        for fifo in fifos:
            folder = os.path.dirname(fifo).encode()
            # The command line as it is now: a process seen as the shell may since have become the reader.
            holders = [pid for pid in seen if folder in read("/proc/%d/cmdline" % pid)]
            if not holders:
                continue
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
        time.sleep(0.005)


main()
