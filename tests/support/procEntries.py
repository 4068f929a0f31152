"""What the hostile-user scripts read of other processes through /proc; a
process that is gone reads as empty (or no owner), never as an error."""
import os


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def owner(pid):
    try:
        return os.stat("/proc/%d" % pid).st_uid
    except OSError:
        return None
