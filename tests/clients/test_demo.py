"""tools/demo, the README's first command, runs its tour to the end."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import subprocess


class Demo(unittest.TestCase):
    def test_the_tour_runs_to_the_end(self):
        # cardctl and cardsim run on this machine even when the daemon is emulated.
        env = dict(os.environ, CARDLINK_DEMO_BUILD=os.path.dirname(CARDCTL),
                   CARDLINKD=sandbox.daemon_path())
        try:
            run = subprocess.run([os.path.join(ROOT, "tools", "demo")], env=env, timeout=120,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        except subprocess.TimeoutExpired as stuck:  # show where the tour stopped
            output = stuck.output or b""
            raise AssertionError("tools/demo did not end within 120 s; its output so far:\n"
                                 + (output.decode("latin-1") if isinstance(output, bytes)
                                    else output))
        self.assertEqual(run.returncode, 0, run.stdout)
        out = run.stdout
        self.assertIn("event: accepted, user 1, card 0000112345", out)
        self.assertIn("event: refused, user 1, card 0000954321", out)
        dropped = out.split("== Card reading is switched off")[1].split("==")[0]
        self.assertIn("acknowledgement (no event pending)", dropped)
        self.assertNotIn("RFID mq40", dropped)
        self.assertIn("clock: ", out)
        loaded = out.split("== An installer downloads")[1].split("==")[0]
        self.assertIn("3 cards sent", loaded)
        self.assertIn("user 12: 0000333333", loaded)
        watched = out.split("== cardctl watch")[1]
        self.assertIn("accepted user 1 card 0000111111", watched)
        self.assertIn("refused user 1 card 0000954321", watched)
        self.assertIn("3 events seen", watched)
        self.assertIn("The tour is over", out)


if __name__ == "__main__":
    e2e.main()
