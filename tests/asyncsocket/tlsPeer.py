#!/usr/bin/python3
"""Peers of the socket tests: a checking echo client, clean and abrupt
closers, a latency probe, descriptor holders and hostile clients. Every mode
is bounded in time and talks to 127.0.0.1 only; results go to stdout."""
import os
import random
import select
import socket
import ssl
import sys
import threading
import time

HOST = "127.0.0.1"


def pattern(size, seed=7):
    return random.Random(seed).randbytes(size)


def connect(port, tls, cafile, timeout=20):
    raw = socket.create_connection((HOST, port), timeout=timeout)
    if not tls:
        return raw
    ctx = ssl.create_default_context(cafile=cafile)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def read_exact(sock, size, chunk, pause):
    got = bytearray()
    while len(got) < size:
        piece = sock.recv(min(chunk, size - len(got)))
        if not piece:
            break
        got += piece
        if pause:
            time.sleep(pause)
    return bytes(got)


def mode_echo(port, tls, cafile, size, chunk, pause_ms):
    """Sends size bytes, reads them back chunk bytes at a time, pause_ms apart.
    One thread drives both directions: an SSL object must not be used by two at once."""
    size, chunk, pause = int(size), int(chunk), float(pause_ms) / 1000.0
    data = pattern(size)
    sock = connect(port, tls == "1", cafile, timeout=60)
    sock.setblocking(False)
    start = time.monotonic()
    sent, got, next_read = 0, bytearray(), 0.0
    retry = (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError)
    while len(got) < size and time.monotonic() - start < 60:
        now = time.monotonic()
        can_read = now >= next_read
        readers = [sock] if can_read else []
        writers = [sock] if sent < size else []
        wait = 0.05 if can_read else next_read - now
        pending = can_read and tls == "1" and sock.pending() > 0
        r, w, _ = select.select(readers, writers, [], 0 if pending else wait)
        if w:
            try:
                sent += sock.send(data[sent:sent + 65536])
            except retry:
                pass
        if r or pending:
            try:
                piece = sock.recv(chunk)
            except retry:
                continue
            if not piece:
                break
            got += piece
            if pause:
                next_read = time.monotonic() + pause
    sock.close()
    ok = bytes(got) == data
    print("%s %d %.3f" % ("OK" if ok else "BAD", len(got), time.monotonic() - start), flush=True)
    return 0 if ok else 1


def mode_eof(port, tls, cafile, how):
    """Echoes one message, then closes with a close notification or abruptly."""
    sock = connect(port, tls == "1", cafile)
    sock.sendall(b"hello")
    back = read_exact(sock, 5, 5, 0)
    if how == "notify" and tls == "1":
        sock.settimeout(0.0)  # send the close notification without waiting for the server's
        try:
            sock.unwrap()
        except ssl.SSLWantReadError:
            pass
        os.close(sock.detach())
    elif how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
    else:
        os.close(sock.detach())  # no close notification
    print("OK" if back == b"hello" else "BAD", flush=True)
    return 0


def mode_probe(port, cafile, count, interval_ms):
    """Connects, handshakes and echoes count times; prints the slowest and the
    median round in seconds, the slowest TLS handshake and echo after the TCP
    connect (the part the server's loop serves; a connect may wait for the
    kernel's SYN retransmission while the listen queue is full), and how many
    rounds failed."""
    rounds = []
    served = 0.0
    failures = 0
    for _ in range(int(count)):
        start = time.monotonic()
        try:
            raw = socket.create_connection((HOST, port), timeout=5)
            connected = time.monotonic()
            sock = ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname="localhost")
            sock.sendall(b"probe")
            if read_exact(sock, 5, 5, 0) != b"probe":
                failures += 1
            served = max(served, time.monotonic() - connected)
            sock.close()
        except OSError:
            failures += 1
        rounds.append(time.monotonic() - start)
        time.sleep(int(interval_ms) / 1000.0)
    rounds.sort()
    print("worst %.3f median %.3f served %.3f failures %d"
          % (rounds[-1], rounds[len(rounds) // 2], served, failures), flush=True)
    return 0


def mode_hold(port, count, seconds):
    """Opens count plain connections (as many as it can), holds them, closes them."""
    held = []
    for _ in range(int(count)):
        try:
            held.append(socket.create_connection((HOST, port), timeout=2))
        except OSError:
            break
    print("held %d" % len(held), flush=True)
    time.sleep(float(seconds))
    for s in held:
        s.close()
    return 0


def client_hello_prefix(port):
    """The first bytes of a real ClientHello, captured from a memory BIO."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def mode_hostile(port, cafile, seconds):
    """Runs every hostile client at once for a bounded time."""
    seconds = float(seconds)
    stop = time.monotonic() + seconds
    counts = {}
    lock = threading.Lock()

    def count(name):
        with lock:
            counts[name] = counts.get(name, 0) + 1

    def hold_connections(name, limit, first_bytes):
        """Opens up to limit connections, sends each the first bytes, holds them to the end."""
        held = []
        while time.monotonic() < stop and len(held) < limit:
            try:
                s = socket.create_connection((HOST, port), timeout=2)
                if first_bytes:
                    s.sendall(first_bytes)
                held.append(s)
                count(name)
            except OSError:
                time.sleep(0.05)
        time.sleep(max(0.0, stop - time.monotonic()))
        for s in held:
            s.close()

    def half_open():
        hold_connections("halfopen", 40, b"")

    def partial_hello():
        hello = client_hello_prefix(port)
        hold_connections("partialhello", 20, hello[: len(hello) // 2])

    def slowloris():
        held = []
        for _ in range(20):
            try:
                held.append(socket.create_connection((HOST, port), timeout=2))
            except OSError:
                pass
        rng = random.Random(3)
        while time.monotonic() < stop:
            for s in held:
                try:
                    s.send(bytes([rng.randrange(256)]))
                    count("slowloris")
                except OSError:
                    pass
            time.sleep(0.2)
        for s in held:
            s.close()

    def garbage_hello():
        rng = random.Random(5)
        while time.monotonic() < stop:
            try:
                s = socket.create_connection((HOST, port), timeout=2)
                s.sendall(rng.randbytes(rng.randrange(1, 4096)))
                s.close()
                count("garbagehello")
            except OSError:
                pass
            time.sleep(0.01)

    def garbage_records():
        rng = random.Random(9)
        while time.monotonic() < stop:
            try:
                s = connect(port, True, cafile, timeout=5)
                raw = socket.socket(fileno=os.dup(s.fileno()))
                raw.sendall(b"\x17\x03\x03\x00\x40" + rng.randbytes(64))
                raw.close()
                s.close()
                count("garbagerecords")
            except OSError:
                pass
            time.sleep(0.05)

    def connect_close():
        for _ in range(10000):
            if time.monotonic() >= stop:
                break
            try:
                socket.create_connection((HOST, port), timeout=2).close()
                count("connectclose")
            except OSError:
                pass

    threads = [threading.Thread(target=f) for f in
               (half_open, partial_hello, slowloris, garbage_hello, garbage_records, connect_close)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(" ".join("%s=%d" % kv for kv in sorted(counts.items())), flush=True)
    return 0


def mode_reverse(port, certfile, keyfile):
    """Connects, then acts as the TLS server on its own connection: echoes 5 bytes."""
    raw = socket.create_connection((HOST, port), timeout=20)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    try:
        sock = ctx.wrap_socket(raw, server_side=True)
        sock.sendall(read_exact(sock, 5, 5, 0))
        time.sleep(0.5)
        sock.close()
        print("OK", flush=True)
    except (OSError, ssl.SSLError) as e:
        print("FAILED %s" % e, flush=True)
    return 0


def mode_burst(port, cafile, count):
    """Handshakes through memory buffers, then writes count short messages, one
    TLS record each, and sends all it holds in one segment: with TLS 1.3 its
    Finished message travels with them. Expects every byte echoed, and sends
    nothing more while it waits."""
    count = int(count)
    raw = socket.create_connection((HOST, port), timeout=20)
    ctx = ssl.create_default_context(cafile=cafile)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            if outgoing.pending:
                raw.sendall(outgoing.read())
            data = raw.recv(65536)
            if not data:
                print("BAD handshake", flush=True)
                return 1
            incoming.write(data)
    messages = [b"record %02d;" % i for i in range(count)]
    for m in messages:
        obj.write(m)
    raw.sendall(outgoing.read())
    expected = b"".join(messages)
    got = bytearray()
    deadline = time.monotonic() + 20
    while len(got) < len(expected):
        try:
            got += obj.read(65536)
            continue
        except ssl.SSLWantReadError:
            pass
        left = deadline - time.monotonic()
        if left <= 0:
            break
        raw.settimeout(left)
        try:
            data = raw.recv(65536)
        except socket.timeout:
            break
        if not data:
            break
        incoming.write(data)
    ok = bytes(got) == expected
    print("%s %d %s" % ("OK" if ok else "BAD", len(got), obj.version()), flush=True)
    raw.close()
    return 0 if ok else 1


MODES = {
    "burst": mode_burst,
    "reverse": mode_reverse,
    "echo": mode_echo,
    "eof": mode_eof,
    "probe": mode_probe,
    "hold": mode_hold,
    "hostile": mode_hostile,
}

if __name__ == "__main__":
    sys.exit(MODES[sys.argv[1]](int(sys.argv[2]), *sys.argv[3:]))
