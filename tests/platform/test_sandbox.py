"""A run in the sandbox ends all that it started, whether it ends by itself,
fails, or is killed as CTest kills a case at its timeout: what is left then
includes processes that left their group and lost their parent (a script's
child of an emulated daemon, say)."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import signal
import subprocess
import sys

from cardlink_test.survival import processes


def sandboxed(command):
    """tools/sandbox, without a daemon, running the shell command in a
    sandbox of its own."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CARDLINK_SANDBOX_")}
    return subprocess.Popen([sys.executable, "-m", "cardlink_test.sandbox", "--wire", "none",
                             "--no-daemon", "--", "sh", "-c", command],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def running(command):
    return [p for p in processes() if p[3] == command and p[2] != "Z"]


class Sandbox(unittest.TestCase):
    def setUp(self):
        # In a PID namespace the case's parent is the namespace's reaper.
        if os.getppid() != 1:
            self.skipTest("no PID namespace here: what a run leaves may outlive it")
        # Fractions that no other run's sleeps have.
        self.tag = "%d%d" % (sandbox.machine_pid(), id(self) % 1000)

    def nap(self, seconds):
        return "sleep %d.%s" % (seconds, self.tag)

    def assert_ended(self, *commands):
        wait_until(lambda: not any(running(c) for c in commands), 10, 0.1)
        for c in commands:
            self.assertEqual(running(c), [], c)

    def test_a_failing_run_ends_what_escaped_its_group_and_parent(self):
        nap = self.nap(601)
        pattern = nap.replace(".", "[.]")  # never the pgrep's own shell
        run = sandboxed("setsid %s & until pgrep -f '%s' >/dev/null; do sleep 0.05; done; exit 3"
                        % (nap, pattern))
        self.assertEqual(run.wait(60), 3)
        self.assert_ended(nap)

    def test_a_killed_run_ends_everything_under_it(self):
        escaped, child = self.nap(602), self.nap(603)
        run = sandboxed("setsid %s & exec %s" % (escaped, child))
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        started = wait_until(lambda: running(escaped) and running(child), 30, 0.05)
        self.assertTrue(started, "the sandboxed sleeps never started")
        run.send_signal(signal.SIGKILL)
        self.assertEqual(run.wait(10), -signal.SIGKILL)
        self.assert_ended(escaped, child)


if __name__ == "__main__":
    e2e.main()
