#!/usr/bin/python3
"""Plain TCP peers for the tests that need another user's sockets (run it under
setpriv as that user). Every mode is bounded in time.

listen PORT SECONDS ADDRESS...: listens on PORT at each ADDRESS (127.0.0.1,
  ::1, ...; an IPv6 socket takes IPv6 alone, except at an IPv4-mapped address
  "::ffff:..."), prints "listening" once all listen, then sleeps SECONDS (or
  until it is killed). A port that cannot be taken prints "busy ADDRESS" and
  exits 1.
listenrange LOW HIGH STEP SECONDS ADDRESS...: as listen, at every STEP-th port
  from LOW to HIGH; "busy ADDRESS PORT" for a port that cannot be taken.
loopbacknet LOW HIGH SECONDS [noipv6]: run in a network namespace of its own
  (unshare --net), brings its loopback up, lets the system choose ports from
  LOW to HIGH alone, with noipv6 turns IPv6 off on the loopback (no ::1),
  prints "ready" and sleeps SECONDS, holding the namespace for other
  programs (nsenter --net=/proc/PID/ns/net).
silent PORT COUNT SECONDS: opens up to COUNT connections to 127.0.0.1:PORT that
  send nothing (trying for at most SECONDS), prints "first" once the first is
  open and "connected N" with how many it opened, then waits up to SECONDS more for the server to close them;
  prints "closed N" (N closed by the server in that time) and "data N" (how
  many got any byte before their end).
"""
import fcntl
import select
import socket
import struct
import sys
import time


def listen_at(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        mapped = address.lower().startswith("::ffff:")
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if mapped else 1)
    try:
        sock.bind((address, port))
    except OSError:
        print("busy", address, port, flush=True)
        sys.exit(1)
    sock.listen(16)
    return sock


def mode_listen(ports, seconds, addresses):
    held = [listen_at(address, port) for port in ports for address in addresses]
    print("listening", flush=True)
    time.sleep(seconds)
    del held


def mode_silent(port, count, seconds):
    open_ = []
    deadline = time.monotonic() + seconds
    for _ in range(count):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            open_.append(socket.create_connection(("127.0.0.1", port), timeout=min(left, 10)))
        except OSError:
            continue
        if len(open_) == 1:
            print("first", flush=True)
    print("connected", len(open_), flush=True)
    deadline = time.monotonic() + seconds
    closed = 0
    with_data = set()
    while open_:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select(open_, [], [], left)
        for sock in ready:
            try:
                piece = sock.recv(4096)
            except OSError:
                piece = b""
            if piece:
                with_data.add(sock.fileno())
                continue
            closed += 1
            open_.remove(sock)
            sock.close()
    print("closed", closed, flush=True)
    print("data", len(with_data), flush=True)


def mode_loopbacknet(low, high, seconds, options):
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(sock, siocgifflags, request))[1]
        fcntl.ioctl(sock, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as range_file:
        range_file.write("%d %d\n" % (low, high))
    if "noipv6" in options:
        with open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "w") as off:
            off.write("1\n")
    print("ready", flush=True)
    time.sleep(seconds)


def main():
    mode = sys.argv[1]
    if mode == "listen":
        mode_listen([int(sys.argv[2])], float(sys.argv[3]), sys.argv[4:])
    elif mode == "listenrange":
        low, high, step = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
        mode_listen(range(low, high + 1, step), float(sys.argv[5]), sys.argv[6:])
    elif mode == "silent":
        mode_silent(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "loopbacknet":
        mode_loopbacknet(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
