"""Start-up order, fatal paths and the listener's survival."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import errno
import os
import socket
import subprocess
import threading
import termios
import time

from cardlink_test import sandbox

UNKNOWN = request_frame(0x99)


class Startup(unittest.TestCase):
    def test_no_serial_device_ends_with_255_before_listening(self):
        with Unit(wire=None) as unit:
            unit.start(wait=False)
            self.assertEqual(unit.wait_exit(), 255)
            self.assertEqual(unit.log(), "rfid ReadRfidAuthFile can't open file "
                                         "/mnt/nand1-2/kelmor/conf/rfid_auth\n"
                                         "RFID Opening serial /dev/ttyS0\r\n"
                                         "Error opening serial port /dev/ttyS0... exiting")
            self.assertFalse(sandbox.listening(1888))

    def test_start_up_log_order(self):
        with Unit() as unit:
            unit.start()
            log = unit.flushed_log()
            self.assertTrue(log.startswith(
                "rfid ReadRfidAuthFile can't open file /mnt/nand1-2/kelmor/conf/rfid_auth\n"
                "RFID Opening serial /dev/ttyS0\r\n"), log)
            self.assertIn("RFID Waiting for data on serial ports\r\n", log)
            self.assertIn("Socket created\nbind done\nWaiting for incoming connections...\n", log)
            # "Handler assigned" may still sit unflushed behind the handler's flush.
            self.assertIn("Waiting for incoming connections...\nConnection accepted\n", log)

    def test_port_in_use_is_reported_and_the_daemon_runs_on(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 1888))
        holder.listen(1)
        with Unit() as unit:
            unit.start(wait=False)
            wait_until(lambda: "bind failed" in unit.err(), 15)
            self.assertEqual(unit.err(),
                             "bind failed. Error: %s\n" % c_error_text(errno.EADDRINUSE))
            time.sleep(1)
            self.assertIsNone(unit.proc.poll())
        holder.close()

    def test_restart_binds_while_old_connections_linger(self):
        with Unit() as unit:
            unit.start()
            s = unit.connect()
            self.assertEqual(unit.request(UNKNOWN, s, len(ACK)), ACK)
            unit.stop()  # the daemon's side closes first: its socket lingers in TIME_WAIT
            s.close()
            unit.start()
            self.assertEqual(unit.request(UNKNOWN, None, len(ACK)), ACK)


class OneDaemonPerLine(unittest.TestCase):
    def test_a_second_daemon_on_the_line_ends_and_the_first_keeps_every_swipe(self):
        accepting_scripts()
        with Unit() as unit:
            unit.start()
            unit.wait_reader_ready()
            sock = unit.connect()
            self.addCleanup(sock.close)
            second = subprocess.Popen(sandbox.emulator_prefix() + [sandbox.daemon_path()],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, cwd="/",
                                      env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/",
                                           "TZ": "UTC"})
            self.addCleanup(second.wait)
            self.addCleanup(lambda: second.poll() is None and second.kill())
            texts = []
            # Swipes while the second one starts, then after it: the first gets them all.
            reading = threading.Thread(target=lambda: texts.extend(second.communicate()))
            reading.start()
            seen = []
            for i in range(20):
                card = [i, 0x30 + i, 0x01, 0x00]
                unit.send_reader(card_frame(card))
                report = wait_until(lambda: polled_event(unit, sock), 15)
                self.assertTrue(report, "swipe %d never reached the first daemon" % i)
                seen.append(event_card(report) == bytes(reversed(card)))
                self.assertEqual(unit.request(request_frame(0x37), sock), ACK)
            reading.join(30)
            self.assertEqual(second.poll(), 255, "the second daemon runs on")
            self.assertEqual(seen, [True] * 20)
            self.assertEqual(texts[0].decode("latin-1"),
                             "rfid ReadRfidAuthFile can't open file "
                             "/mnt/nand1-2/kelmor/conf/rfid_auth\n"
                             "RFID Opening serial /dev/ttyS0\r\n"
                             "Error opening serial port /dev/ttyS0... exiting")
            self.assertEqual(texts[1].decode("latin-1"),
                             "serial line /dev/ttyS0 is in use by another process\n")
            self.assertEqual(termios.tcgetattr(unit.master)[6][termios.VMIN], 12)
            self.assertIsNone(unit.proc.poll())
            self.assertEqual(unit.err(), "")

    def test_a_second_daemon_s_two_messages_stand_on_lines_of_their_own_in_a_shared_log(self):
        # As the init script's LOG=file has both streams, and a pipe to one logger.
        with Unit() as unit:
            unit.start()
            for sink in ("pipe", "appended file"):
                with self.subTest(sink):
                    log = os.path.join(unit.work, "shared")
                    with open(log, "ab") as f:
                        second = subprocess.run(
                            sandbox.emulator_prefix() + [sandbox.daemon_path()],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if sink == "pipe" else f,
                            stderr=subprocess.STDOUT, cwd="/", timeout=60,
                            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/"})
                    with open(log, "rb") as f:
                        text = second.stdout if sink == "pipe" else f.read()
                    self.assertEqual(second.returncode, 255)
                    self.assertEqual(text.decode("latin-1"),
                                     "rfid ReadRfidAuthFile can't open file "
                                     "/mnt/nand1-2/kelmor/conf/rfid_auth\n"
                                     "RFID Opening serial /dev/ttyS0\r\n"
                                     "serial line /dev/ttyS0 is in use by another process\n"
                                     "Error opening serial port /dev/ttyS0... exiting")
                    # The first one's lock file is left to it.
                    with open(sandbox.LINE_LOCK, "rb") as f:
                        self.assertEqual(f.read(), b"%10d\n" % unit.proc.pid)
            self.assertIsNone(unit.proc.poll())


class ListenerSurvival(unittest.TestCase):
    def test_a_tiny_descriptor_limit_still_serves_a_new_controller(self):
        with Unit() as unit:
            unit.start(prefix=["prlimit", "--nofile=32"])  # room for 16 connections
            socks = []
            for _ in range(60):
                s = socket.socket()
                s.settimeout(0.3)
                try:
                    s.connect(("127.0.0.1", 1888))
                except OSError:
                    pass
                socks.append(s)
            self.assertEqual(unit.request(UNKNOWN, None, len(ACK), timeout=15), ACK)
            self.assertIn("connection limit 16 reached: closed the longest idle connection\n",
                          unit.err())
            self.assertNotIn("accept failed", unit.err())
            for s in socks:
                s.close()
            self.assertIsNone(unit.proc.poll())

    def test_failed_thread_start_closes_that_connection_only(self):
        with Unit() as unit:
            unit.start()
            with no_new_tasks(self, unit.proc.pid):
                s = unit.connect()
                s.sendall(UNKNOWN)
                s.settimeout(10)
                try:  # closed unanswered; our unread request makes it a reset
                    self.assertEqual(s.recv(100), b"")
                except ConnectionResetError:
                    pass
                s.close()
            self.assertEqual(unit.request(UNKNOWN, None, len(ACK)), ACK)
            self.assertIn("could not create thread: %s\n" % c_error_text(errno.EAGAIN),
                          unit.err())
            # The listener's line after a thread start may come after that
            # connection's own flush: flush until it is there.
            log = wait_until(lambda: (lambda text: text if len(listener_lines(text)) >= 3 else None)(
                unit.flushed_log()), 15) or unit.log()
            # The refused connection gets no "Handler assigned" line.
            self.assertEqual(listener_lines(log)[:3], ["Connection accepted",
                                                       "Connection accepted",
                                                       "Handler assigned"])


if __name__ == "__main__":
    e2e.main()
