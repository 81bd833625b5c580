"""The receive loop, as the controller sees it and as the log shows it."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import socket
import struct
import time


UNKNOWN = request_frame(0x99)  # 7E 04 01 99 xor sum


class ReceiveLoop(unittest.TestCase):
    def setUp(self):
        self.unit = Unit()
        self.unit.start()

    def tearDown(self):
        self.unit.close()

    def log_after(self, sock):
        return self.unit.flushed_log(sock)

    def test_header_test_and_log_lines(self):
        # message, expected reply (None: none), log lines after the dump
        cases = [
            (bytes.fromhex("7E04019966FF"), ACK,
             ["rfid client_message[0]=0x7E", "rfid cmd=99", "rfid get default cmd:99, return ack"]),
            (bytes.fromhex("7E04019966"), ACK,  # the sum byte missing
             ["rfid client_message[0]=0x7E", "rfid cmd=99", "rfid get default cmd:99, return ack"]),
            (bytes.fromhex("7E040199"), None,
             ["rfid client_message[0]=0x7E", "rfid warning: read_size:4 < cmd_size:4"]),
            (bytes.fromhex("7E050199"), None,
             ["rfid client_message[0]=0x7E", "rfid warning: read_size:4 < cmd_size:5"]),
            (bytes.fromhex("7E"), ACK,  # bytes past it read as 0
             ["rfid client_message[0]=0x7E", "rfid cmd=00", "rfid get default cmd:00, return ack"]),
            (bytes.fromhex("414243"), None, ["rfid client_message[0]=0x41"]),
            (bytes.fromhex("7E"), ACK,  # the buffer was cleared after the last message
             ["rfid client_message[0]=0x7E", "rfid cmd=00", "rfid get default cmd:00, return ack"]),
        ]
        s = self.unit.connect()
        expected = ""
        for message, reply, lines in cases:
            with self.subTest(message=message.hex()):
                s.sendall(message)
                if reply is None:
                    self.assertEqual(expect_silence(s, 0.4), b"")
                else:
                    self.assertEqual(read_frame(s, len(reply)), reply)
                expected += dump_line(message) + "".join(line + "\n" for line in lines)
        log = self.log_after(s)
        self.assertIn("Waiting for incoming connections...\n" + expected + "Client disconnected\n",
                      without_listener(log))

    def test_acknowledge_request_from_the_examples(self):
        s = self.unit.connect()
        self.assertEqual(self.unit.request(bytes.fromhex("7E040120DEFF"), s, len(ACK)), ACK)
        log = without_listener(self.log_after(s))
        self.assertIn("[0]=0x7E, [1]=0x04, [2]=0x01, [3]=0x20, [4]=0xDE, [5]=0xFF, \n"
                      "rfid client_message[0]=0x7E\nrfid cmd=20\n", log)

    def test_two_frames_in_one_message_get_one_reply(self):
        s = self.unit.connect()
        s.sendall(UNKNOWN + UNKNOWN)
        self.assertEqual(read_frame(s, len(ACK)), ACK)
        self.assertEqual(expect_silence(s, 0.5), b"")
        self.assertEqual(self.log_after(s).count("rfid cmd=99"), 1)

    def test_frame_split_over_two_receives(self):
        s = self.unit.connect()
        s.sendall(UNKNOWN[:2])
        self.assertEqual(expect_silence(s, 0.4), b"")
        s.sendall(UNKNOWN[2:])
        self.assertEqual(expect_silence(s, 0.4), b"")
        log = without_listener(self.log_after(s))
        self.assertIn(dump_line(UNKNOWN[:2]) + "rfid client_message[0]=0x7E\n"
                      "rfid warning: read_size:2 < cmd_size:4\n"
                      + dump_line(UNKNOWN[2:]) + "rfid client_message[0]=0x01\n"
                      "Client disconnected\n", log)

    def test_long_input_is_taken_in_messages_of_at_most_2000_bytes(self):
        s = self.unit.connect()
        s.sendall(b"A" * 4500)
        time.sleep(0.5)
        log = self.log_after(s)
        dumps = [line for line in log.split("\n") if line.startswith("[0]=0x41")]
        sizes = [line.count("=0x") for line in dumps]
        self.assertEqual(sum(sizes), 4500)
        self.assertLessEqual(max(sizes), 2000)
        self.assertNotIn("[2000]", log)

    def test_disconnect_leaves_the_listener_and_other_connections(self):
        other = self.unit.connect()
        first = self.unit.connect()
        self.assertEqual(self.unit.request(UNKNOWN, first, len(ACK)), ACK)
        first.close()
        self.unit.wait_log("Client disconnected\n")
        self.assertEqual(self.unit.request(UNKNOWN, other, len(ACK)), ACK)
        self.assertEqual(self.unit.request(UNKNOWN, None, len(ACK)), ACK)

    def test_reset_connections_never_end_the_daemon(self):
        # Replies to connections the controller has reset must not raise SIGPIPE.
        for _ in range(60):
            s = self.unit.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.sendall(UNKNOWN * 3)
            s.close()
        time.sleep(0.3)
        self.assertIsNone(self.unit.proc.poll())
        self.assertEqual(self.unit.request(UNKNOWN, None, len(ACK)), ACK)

    def test_every_descriptor_is_close_on_exec(self):
        s = self.unit.connect()
        self.assertEqual(self.unit.request(UNKNOWN, s, len(ACK)), ACK)
        pid = self.unit.proc.pid
        fds = [int(fd) for fd in os.listdir("/proc/%d/fd" % pid) if int(fd) > 2]
        self.assertGreaterEqual(len(fds), 3)  # serial line, listener, connection
        for fd in fds:
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
                flags = int(f.read().split("flags:")[1].split()[0], 8)
            with self.subTest(fd=fd, target=os.readlink("/proc/%d/fd/%d" % (pid, fd))):
                self.assertTrue(flags & 0o2000000)
        # SIGPIPE is ignored, so a dead peer or logger cannot end the daemon;
        # its scripts still start with it at its default (test_signals.py).
        with open("/proc/%d/status" % pid) as f:
            ignored = int([l for l in f if l.startswith("SigIgn:")][0].split()[1], 16)
        self.assertTrue(ignored & (1 << (13 - 1)))


class ConcurrentConnections(unittest.TestCase):
    def test_many_connections_are_served_at_once(self):
        with Unit() as unit:
            unit.start()
            socks = [unit.connect() for _ in range(20)]
            for s in reversed(socks):
                self.assertEqual(unit.request(UNKNOWN, s, len(ACK)), ACK)
            for s in socks:
                s.close()


if __name__ == "__main__":
    e2e.main()
