"""Card list files outside every example at start-up; the unit must come out
whole (see cardlink_test/survival.py)."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import random
import time

from cardlink_test.survival import Survival


class AuthorisationFile(Survival):
    def test_file_of_random_bytes_at_start_up(self):
        rng = random.Random(3)
        lines = b"\n".join(bytes(rng.getrandbits(8) for _ in range(rng.randrange(15)))
                           for _ in range(12000))
        cases = {
            "random bytes": bytes(rng.getrandbits(8) for _ in range(200000)),
            "short random lines": lines,
            "no line feed": bytes(rng.getrandbits(8) for _ in range(11)).replace(b"\n", b"x"),
        }
        for name, data in cases.items():
            with self.subTest(file=name):
                self.start_unit(auth=data)
                self.check_survived()
                self.unit.close()

    def test_file_of_a_million_lines_at_start_up(self):
        cases = {
            "cards": b"".join(b"%010d\n" % i for i in range(1000000)),
            "empty lines, then cards": b"\n" * 999998 + b"0000000001\n0000000002\n",
        }
        for name, data in cases.items():
            with self.subTest(file=name):
                started = time.time()
                self.start_unit(auth=data)
                self.assertLess(time.time() - started, 15)
                self.assertEqual(self.table[9999], b"0000009999" if name == "cards" else b"")
                self.check_survived()
                self.unit.close()


if __name__ == "__main__":
    e2e.main()
