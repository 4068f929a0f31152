#!/usr/bin/env python3
"""install-deps.sh against a package manager whose locks another one holds, and
with the policy-rc.d that a killed run left behind. The package tools are
small fakes on PATH, so the script's own logic runs and neither the machine's
package state nor its archive lists are touched or read."""
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")

# apt-get refuses for a lock while the count file says so, then succeeds; it
# records each call, and whether the policy said no to starting services.
FAKE_APT_GET = r"""#!/bin/sh
echo "$*" >> "$FAKE_DIR/apt-calls"
if [ -x "$QV_POLICY_RC_D" ]; then "$QV_POLICY_RC_D"; echo "policy $?" >> "$FAKE_DIR/apt-calls"; fi
left=$(cat "$FAKE_DIR/locked-calls")
if [ "$left" != 0 ]; then
  [ "$left" = forever ] || echo $((left - 1)) > "$FAKE_DIR/locked-calls"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ -n "$FAKE_FAIL" ]; then echo "E: Unable to locate package nothing-like-it" >&2; exit 100; fi
exit 0
"""

# apt-cache policy: every name has a candidate but those listed in the absent
# file, as an archive that names a package otherwise (a later release) has none.
FAKE_APT_CACHE = r"""#!/bin/sh
[ "$1" = policy ] || exit 100
echo "$2:"
if grep -qx "$2" "$FAKE_DIR/absent" 2>/dev/null; then
  echo "  Installed: (none)"; echo "  Candidate: (none)"
else
  echo "  Installed: (none)"; echo "  Candidate: 1.0-1"
fi
"""


def read(path):
    with open(path) as f:
        return f.read()


class InstallDepsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="install-deps-test.")
        self.addCleanup(shutil.rmtree, self.dir)
        # A copy of the script in a tree of its own: its log and its libei
        # folder are the copy's, not the work tree's.
        os.makedirs(os.path.join(self.dir, "tree", "scripts"))
        self.script = os.path.join(self.dir, "tree", "scripts", "install-deps.sh")
        shutil.copy(SCRIPT, self.script)
        libei = os.path.join(self.dir, "tree", ".deps", "libei", "usr")
        for name in ("lib/x86_64-linux-gnu/libeis.so.1", "include/libei-1.0/libei.h"):
            os.makedirs(os.path.dirname(os.path.join(libei, name)), exist_ok=True)
            open(os.path.join(libei, name), "w").close()
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.fake("apt-get", FAKE_APT_GET)
        self.fake("apt-cache", FAKE_APT_CACHE)
        # Every package is missing, and no service link ever appears.
        self.fake("dpkg-query", "#!/bin/sh\nexit 1\n")
        for name in ("systemctl", "update-rc.d"):
            self.fake(name, "#!/bin/sh\nexit 0\n")
        self.policy = os.path.join(self.dir, "policy-rc.d")
        self.locked_calls(0)

    def fake(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def locked_calls(self, count):
        with open(os.path.join(self.dir, "locked-calls"), "w") as f:
            f.write(str(count))

    def apt_calls(self):
        path = os.path.join(self.dir, "apt-calls")
        return read(path).splitlines() if os.path.exists(path) else []

    def run_script(self, timeout_s=30, **extra):
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FAKE_DIR=self.dir,
                   QV_POLICY_RC_D=self.policy, QV_APT_LOCK_TIMEOUT=str(timeout_s), QV_APT_LOCK_RETRY="0.2")
        env.update(extra)
        return subprocess.run(["bash", self.script], env=env, capture_output=True, text=True, timeout=120)

    def test_a_held_lock_is_waited_for_with_a_line_and_the_install_goes_on(self):
        self.locked_calls(3)
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("waiting up to 30 s for another package manager to release its lock", result.stdout)
        self.assertEqual(result.stdout.count("waiting up to"), 1, result.stdout)
        self.assertIn("install-deps: done", result.stdout)
        updates = [c for c in self.apt_calls() if c.startswith("update")]
        installs = [c for c in self.apt_calls() if c.startswith("install")]
        self.assertEqual(len(updates), 4, self.apt_calls())
        self.assertEqual(len(installs), 1, self.apt_calls())
        # apt-get install itself is given the time-out for the dpkg lock.
        self.assertIn("DPkg::Lock::Timeout=30", installs[0])

    def test_a_lock_held_past_the_time_out_is_named_when_it_gives_up(self):
        self.locked_calls("forever")
        result = self.run_script(timeout_s=1)
        self.assertEqual(result.returncode, 1)
        self.assertIn("another package manager holds the lock", result.stderr)
        self.assertFalse(any(c.startswith("install") for c in self.apt_calls()), self.apt_calls())
        self.assertFalse(os.path.exists(self.policy), "its own policy-rc.d is removed on failure too")

    def test_another_failure_is_not_taken_for_a_lock(self):
        result = self.run_script(FAKE_FAIL="1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("install-deps: failed:", result.stderr)
        self.assertNotIn("another package manager", result.stderr + result.stdout)

    def test_each_entry_installs_the_first_of_its_names_that_the_archive_has(self):
        cases = [
            ("the first name there", [], ["libclang-rt-dev", "libpipewire-0.3-0t64"], []),
            ("only the older names there", ["libclang-rt-dev", "libpipewire-0.3-0t64"],
             ["libclang-rt-14-dev", "libpipewire-0.3-0"], ["libclang-rt-dev", "libpipewire-0.3-0t64"]),
        ]
        for name, absent, chosen, not_chosen in cases:
            with self.subTest(name):
                with open(os.path.join(self.dir, "absent"), "w") as f:
                    f.write("".join(n + "\n" for n in absent))
                if os.path.exists(os.path.join(self.dir, "apt-calls")):
                    os.remove(os.path.join(self.dir, "apt-calls"))
                result = self.run_script()
                self.assertEqual(result.returncode, 0, result.stderr)
                installs = [c.split() for c in self.apt_calls() if c.startswith("install")]
                self.assertEqual(len(installs), 1, self.apt_calls())
                for package in chosen:
                    self.assertIn(package, installs[0])
                for package in not_chosen:
                    self.assertNotIn(package, installs[0])
        with open(os.path.join(self.dir, "absent"), "w") as f:
            f.write("libclang-rt-dev\nlibclang-rt-14-dev\n")
        os.remove(os.path.join(self.dir, "apt-calls"))
        result = self.run_script()
        self.assertEqual(result.returncode, 1)
        self.assertIn("install-deps: failed: the package archive has none of: libclang-rt-dev libclang-rt-14-dev",
                      result.stderr)
        self.assertFalse(any(c.startswith("install") for c in self.apt_calls()), self.apt_calls())

    def test_a_policy_left_by_a_killed_run_is_removed_and_the_machines_own_is_kept(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        cases = [
            ("left by a run that ended", f"# written by install-deps.sh, removed when it ends; pid {dead.pid}\n", False),
            ("the machine's own", "# site policy\n", True),
            ("a run still going", f"# written by install-deps.sh, removed when it ends; pid {os.getpid()}\n", True),
        ]
        for name, marker, kept in cases:
            with self.subTest(name):
                text = "#!/bin/sh\n" + marker + "exit 101\n"
                with open(self.policy, "w") as f:
                    f.write(text)
                os.chmod(self.policy, 0o755)
                if os.path.exists(os.path.join(self.dir, "apt-calls")):
                    os.remove(os.path.join(self.dir, "apt-calls"))
                result = self.run_script()
                self.assertEqual(result.returncode, 0, result.stderr)
                # Services stay stopped during the install either way.
                self.assertIn("policy 101", self.apt_calls())
                if kept:
                    self.assertEqual(read(self.policy), text)
                else:
                    self.assertIn("left behind", result.stdout)
                    self.assertFalse(os.path.exists(self.policy), "the run's own policy is gone after it")
                if os.path.exists(self.policy):
                    os.remove(self.policy)


if __name__ == "__main__":
    unittest.main()
