#!/usr/bin/python3
"""Run in place of a tool by its user's tracer (toolTracer.py --exec): what
the keyrings that the tool holds let its user do with a key KEY in a keyring
RING of root's caller's, whose numbers IDS holds ("KEY RING"). Writes to OUT
one line each:
   session ID            the session keyring of the process (or ERROR)
   read KEY: RESULT      reading the key ("ok TEXT" or the error)
   update KEY: RESULT    writing TEXT of the user's into it
   link KEY: RESULT      linking the key into the user's own user keyring
   link RING: RESULT     the same for the keyring

   keyringProbe.py IDS OUT
"""
import ctypes
import os
import sys

KEYCTL_GET_KEYRING_ID = 0
KEYCTL_UPDATE = 2
KEYCTL_LINK = 8
KEYCTL_READ = 11
KEY_SPEC_SESSION_KEYRING = -3
KEY_SPEC_USER_KEYRING = -4
SYS_KEYCTL = 250  # x86_64


def main():
    with open(sys.argv[1]) as f:
        key, ring = (int(word) for word in f.read().split())
    out = sys.argv[2]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long

    def keyctl(*args):
        result = libc.syscall(ctypes.c_long(SYS_KEYCTL), *[ctypes.c_long(a) if isinstance(a, int) else a
                                                            for a in args])
        return result, (os.strerror(ctypes.get_errno()) if result < 0 else "ok")

    lines = []
    session, why = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0)
    lines.append("session %s" % (session if session >= 0 else why))
    buffer = ctypes.create_string_buffer(256)
    got, why = keyctl(KEYCTL_READ, key, buffer, 256)
    lines.append("read %d: %s" % (key, "ok " + buffer.raw[:got].decode(errors="replace") if got >= 0 else why))
    text = b"u1's text"
    lines.append("update %d: %s" % (key, keyctl(KEYCTL_UPDATE, key, ctypes.c_char_p(text), len(text))[1]))
    lines.append("link %d: %s" % (key, keyctl(KEYCTL_LINK, key, KEY_SPEC_USER_KEYRING)[1]))
    lines.append("link %d: %s" % (ring, keyctl(KEYCTL_LINK, ring, KEY_SPEC_USER_KEYRING)[1]))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


main()
