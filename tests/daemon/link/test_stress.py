"""Several controllers at once while cards are swiped: the shared state under load.

In the ThreadSanitizer build this is the race hunt between the reader thread
and the handler threads; in every build each reply must stay a sound frame.
"""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import threading
import time

CARDS = [bytes([i, 0x30, i, 0x00]) for i in range(1, 16)]


class Stress(unittest.TestCase):
    def test_controllers_poll_remove_and_set_cards_while_swipes_arrive(self):
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", "exit 0\n")
        # Odd card bytes are accepted with their value as the user number.
        write_script("CheckCard.sh", 'n=${1#?????}; n=${n#0}; n=${n#0}; n=${n#0}; n=${n#0}\n'
                                     'if [ $((n % 2)) = 1 ]; then echo "$n"; else echo Error; fi\n')
        with Unit() as unit:
            unit.start()
            unit.wait_reader_ready()
            stop = threading.Event()
            problems = []
            seen_cards = set()

            def controller(address, work):
                with unit.connect() as s:
                    n = 0
                    while not stop.is_set():
                        for frame in work(n):
                            reply = unit.request(frame, s)
                            check(address, frame[3], reply)
                        n += 1

            def check(address, code, reply):
                if fill_check_bytes(reply) != reply:
                    problems.append(("check bytes", reply.hex()))
                elif code == 0x25 and len(reply) == 31:
                    if (reply[4], reply[12], reply[21]) != (address,) * 3:
                        problems.append(("address", address, reply.hex()))
                    card = reply[23:25]
                    low = card[0] * 256 + card[1]
                    accepted = reply[3] == 0x0B
                    seen_cards.add(low)
                    # The event is always whole: type and user match its card.
                    if accepted and (low % 2 != 1 or reply[13] * 256 + reply[14] != low):
                        problems.append(("torn event", reply.hex()))
                    if not accepted and reply[3] != 0x03:
                        problems.append(("type", reply.hex()))
                elif code == 0x24:
                    if len(reply) != 19 or reply[4] != address:
                        problems.append(("clock", address, reply.hex()))
                elif reply != ACK:
                    problems.append(("reply", code, reply.hex()))

            work = {
                0x11: lambda n: [request_frame(0x25, 0x11)],
                0x22: lambda n: [request_frame(0x25, 0x22), request_frame(0x37, 0x22)],
                0x33: lambda n: [request_frame(0x83, 0x33, bytes([0, n % 50, 0, 1, 0, n & 0xFF])),
                                 request_frame(0x25, 0x33)],
                0x44: lambda n: [request_frame(0x86, 0x44), request_frame(0x25, 0x44)],
                0x55: lambda n: [request_frame(0x25, 0x55), request_frame(0x24, 0x55)],
            }
            threads = [threading.Thread(target=controller, args=item) for item in work.items()]
            for t in threads:
                t.start()
            try:
                for card in CARDS:
                    unit.send_reader(card_frame(card))
                    time.sleep(0.35)
                time.sleep(1)
            finally:
                stop.set()
                for t in threads:
                    t.join()
            self.assertEqual(problems, [])
            self.assertGreater(len(seen_cards), 3)
            self.assertIsNone(unit.proc.poll())
            self.assertEqual(unit.request(request_frame(0x20)), ACK)


if __name__ == "__main__":
    e2e.main()
