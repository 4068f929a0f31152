#!/usr/bin/python3
"""A hostile user's tracer: seizes every process of its own uid whose command
line holds MARK (PTRACE_SEIZE, which needs no stop and no wait) and never
waits for any of them, so that an ended tracee stays out of its parent's
reach. With --exit-stop it asks for each one's exit stop too
(PTRACE_O_TRACEEXIT), which it never lets go on either: the tracee, killed,
stays at that stop. With --thread it seizes from a second thread of its own.
With --again it tries each process it could not seize (another tracer has
it) again and again, at once, between its looks for new ones, so that it
takes it the moment that tracer lets it go. With --for SECONDS it ends by
itself after that long. With --release FIFO it
then opens FIFO for writing and closes it, so a tracee blocked opening that
FIFO goes on and ends by itself. With --exec COMMAND it makes the first
process it seizes start COMMAND instead, as the tracer of a tool may: it
stops the tracee at a system call, turns that call into execve("/bin/sh",
["/bin/sh", "-c", COMMAND], no environment), lets the tracee go (detached)
and seizes nothing more; where it cannot seize it (another tracer has it),
it takes it over through its memory instead, as any process of its user may
(no tracer is needed to write it): it stops the process (SIGSTOP), writes
that execve where it goes on, past the system call that it was blocked in
(or at that call, which may restart), and lets it go on (SIGCONT). x86_64
only. With --home HOME it takes only processes whose environment names
HOME as their home (tests side by side may have accounts of the same uid,
and tools with the same command line). It takes no process that started
before it, and no other tracer.

   toolTracer.py MARK [--home HOME] [--exit-stop] [--thread] [--again] [--for SECONDS]
                      [--release FIFO | --exec COMMAND]

Prints "ready" once it watches, "seized PID" for each process it holds
("cannot seize PID: ERROR" where it cannot, once), and "started PID" once PID runs
COMMAND ("cannot start PID: ERROR" where it cannot). Runs until it is killed.
"""
import ctypes
import os
import platform
import signal
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
from procEntries import owner, read  # noqa: E402

PTRACE_SEIZE = 0x4206
PTRACE_O_TRACEEXIT = 0x40
PTRACE_INTERRUPT = 0x4207
PTRACE_CONT = 7
PTRACE_DETACH = 17
PTRACE_GETREGS = 12
PTRACE_SETREGS = 13
PTRACE_PEEKTEXT = 1
PTRACE_POKEDATA = 5
WALL = 0x40000000
SYS_EXECVE = 59

# struct user_regs_struct of x86_64.
REGS = ("r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs eflags rsp ss fs_base gs_base "
        "ds es fs gs").split()


class Regs(ctypes.Structure):
    _fields_ = [(name, ctypes.c_ulonglong) for name in REGS]


def start_command(libc, pid, command):
    """Stops pid at a system call, makes that call execve of a shell running command, and detaches."""
    if platform.machine() != "x86_64":
        return "not on x86_64"
    libc.ptrace.restype = ctypes.c_long
    regs = Regs()
    for _ in range(2000):
        if libc.ptrace(PTRACE_INTERRUPT, pid, None, None) != 0:
            return os.strerror(ctypes.get_errno())
        os.waitpid(pid, WALL)
        if libc.ptrace(PTRACE_GETREGS, pid, None, ctypes.byref(regs)) != 0:
            return os.strerror(ctypes.get_errno())
        ctypes.set_errno(0)
        word = libc.ptrace(PTRACE_PEEKTEXT, pid, ctypes.c_void_p(regs.rip - 2), None) & 0xffff
        # Stopped in a system call: the instruction before rip is that call's "syscall" (0f 05).
        if regs.orig_rax != 0xffffffffffffffff and word == 0x050f:
            break
        libc.ptrace(PTRACE_CONT, pid, None, None)
        time.sleep(0.001)
    else:
        return "never stopped at a system call"
    # The strings and the argument vector below the stack pointer, past its red zone.
    base = (regs.rsp - 4096) & ~15
    data, path, argv = shell_call(base, command)
    for offset in range(0, len(data), 8):
        word = struct.unpack_from("<Q", data, offset)[0]
        if libc.ptrace(PTRACE_POKEDATA, pid, ctypes.c_void_p(base + offset), ctypes.c_void_p(word)) != 0:
            return os.strerror(ctypes.get_errno())
    regs.rip -= 2
    regs.orig_rax = 0xffffffffffffffff  # no restart of the interrupted call
    regs.rax = SYS_EXECVE
    regs.rdi = path
    regs.rsi = argv
    regs.rdx = 0
    if libc.ptrace(PTRACE_SETREGS, pid, None, ctypes.byref(regs)) != 0:
        return os.strerror(ctypes.get_errno())
    if libc.ptrace(PTRACE_DETACH, pid, None, None) != 0:
        return os.strerror(ctypes.get_errno())
    return None


def shell_call(base, command):
    """The strings and the argument vector of execve("/bin/sh", ["/bin/sh", "-c", command]) at base, and argv's address."""
    texts = [b"/bin/sh\0", b"-c\0", command.encode() + b"\0"]
    addresses = []
    data = b""
    for text in texts:
        addresses.append(base + len(data))
        data += text
    data += b"\0" * (-len(data) % 8)
    argv = base + len(data)
    data += struct.pack("<4Q", addresses[0], addresses[1], addresses[2], 0)
    return data, addresses[0], argv


def take_over(pid, command):
    """Makes pid, blocked in a system call, start command, through its memory alone."""
    if platform.machine() != "x86_64":
        return "not on x86_64"
    for _ in range(2000):
        fields = read("/proc/%d/syscall" % pid).split()
        # "NR ARG1 ... ARG6 SP PC" while it is blocked in a call; "running" or "-1 SP PC" otherwise.
        if len(fields) == 9 and fields[0] != b"-1":
            break
        time.sleep(0.005)
    else:
        return "never blocked in a system call"
    try:
        # Stopped, it stays where it is while its memory is written: the call it was in may have returned
        # meanwhile, or may be one that the stop interrupts and that restarts at its own "syscall" (pc - 2).
        os.kill(pid, signal.SIGSTOP)
        for _ in range(2000):
            stat = read("/proc/%d/stat" % pid)
            if stat[stat.rfind(b")") + 2:][:1] in (b"T", b"t", b""):
                break
            time.sleep(0.001)
        for _ in range(2000):
            # "running" while it is only on its way to the stop (or a tracer lets it go on to it).
            fields = read("/proc/%d/syscall" % pid).split()
            if len(fields) in (3, 9):
                break
            time.sleep(0.001)
        else:
            return "not stopped: %s" % b" ".join(fields).decode()
        sp, pc = int(fields[-2], 16), int(fields[-1], 16)
        base = (sp - 4096) & ~15
        data, path, argv = shell_call(base, command)
        # mov rdi, path; mov rsi, argv; xor edx, edx; mov eax, 59 (execve); syscall
        code = (b"\x48\xbf" + struct.pack("<Q", path) + b"\x48\xbe" + struct.pack("<Q", argv) + b"\x31\xd2" +
                b"\xb8" + struct.pack("<I", SYS_EXECVE) + b"\x0f\x05")
        with open("/proc/%d/mem" % pid, "r+b", buffering=0) as mem:
            mem.seek(base)
            mem.write(data)
            # In a call, it goes on at pc or at pc - 2: a two-byte no-op there leads into the code at pc.
            at = pc - 2 if fields[0] != b"-1" else pc
            mem.seek(at)
            mem.write((b"\x66\x90" if at != pc else b"") + code)
        os.kill(pid, signal.SIGCONT)
    except OSError as error:
        return os.strerror(error.errno)
    return None


def command_line(pid):
    return read("/proc/%d/cmdline" % pid)


def start_time(pid):
    """When pid started, in clock ticks since boot; None for one that is gone."""
    stat = read("/proc/%s/stat" % pid)
    fields = stat[stat.rfind(b")") + 2:].split()
    return int(fields[19]) if len(fields) > 19 else None


def takes(pid, since):
    """Whether pid is one to hold: started since this tracer did, so that what a killed earlier row left with the
    same mark is not taken, and no tracer itself (two tracers holding each other at their exit stops would never
    end)."""
    started = start_time(pid)
    return started is not None and started >= since and b"toolTracer.py" not in command_line(pid)


def seize_again(libc, pending, options, until):
    """Tries the processes of pending until each is held or gone, or until (a monotonic time) has passed."""
    while pending and time.monotonic() < until:
        for pid in list(pending):
            if libc.ptrace(PTRACE_SEIZE, pid, None, ctypes.c_void_p(options)) == 0:
                pending.discard(pid)
                print("seized %d" % pid, flush=True)
            elif ctypes.get_errno() == 3:  # ESRCH: gone
                pending.discard(pid)


def watch(libc, mark, home, options, release, command, again):
    me = os.getpid()
    uid = os.getuid()
    since = start_time("self")
    held = set()
    pending = set()
    print("ready", flush=True)
    while True:
        seize_again(libc, pending, options, time.monotonic() + 0.02)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid == me or pid in held or owner(pid) != uid or mark not in command_line(pid) or not takes(pid, since):
                continue
            if home is not None and home not in read("/proc/%d/environ" % pid).split(b"\0"):
                continue
            held.add(pid)
            if libc.ptrace(PTRACE_SEIZE, pid, None, ctypes.c_void_p(options)) != 0:
                print("cannot seize %d: %s" % (pid, os.strerror(ctypes.get_errno())), flush=True)
                if again:
                    pending.add(pid)
                if command is not None:
                    failed = take_over(pid, command)
                    print("cannot start %d: %s" % (pid, failed) if failed else "started %d" % pid, flush=True)
                    while True:
                        time.sleep(60)
                continue
            print("seized %d" % pid, flush=True)
            if release is not None:
                os.close(os.open(release, os.O_WRONLY))
            if command is not None:
                failed = start_command(libc, pid, command)
                print("cannot start %d: %s" % (pid, failed) if failed else "started %d" % pid, flush=True)
                while True:
                    time.sleep(60)
        if not pending:
            time.sleep(0.005)


def main():
    mark = sys.argv[1].encode()
    args = sys.argv[2:]
    home = None
    options = 0
    in_thread = False
    again = False
    lifetime = None
    while args and args[0] in ("--home", "--exit-stop", "--thread", "--again", "--for"):
        if args[0] == "--home":
            home = b"HOME=" + args[1].encode()
            args = args[2:]
        elif args[0] == "--for":
            lifetime = float(args[1])
            args = args[2:]
        elif args[0] == "--again":
            again = True
            args = args[1:]
        else:
            options |= PTRACE_O_TRACEEXIT if args[0] == "--exit-stop" else 0
            in_thread = in_thread or args[0] == "--thread"
            args = args[1:]
    release = args[1] if len(args) > 1 and args[0] == "--release" else None
    command = args[1] if len(args) > 1 and args[0] == "--exec" else None
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    if not in_thread and lifetime is None:
        watch(libc, mark, home, options, release, command, again)
    # A tracee's tracer is the thread that seized it: a second one here, while this one waits.
    tracer = threading.Thread(target=watch, args=(libc, mark, home, options, release, command, again), daemon=True)
    tracer.start()
    tracer.join(lifetime)
    os._exit(0)


main()
