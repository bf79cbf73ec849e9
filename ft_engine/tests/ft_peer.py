"""A transfer peer in Python: the packet codec byte for byte and the stand-in
host's TCP frames, so that a test can play a sender the engine never built.

Packets are values pushed onto the end and popped back from the end: an
integer is its little-endian magnitude without high zero bytes, then a count
byte (bit 7 marks a negative signed value); a string is its bytes, then its
length; a buffer its bytes, then its length as a signed 32-bit integer; a
bool "T" or "F". Every transfer packet ends with [string id][int64 type].
"""

import os
import socket
import struct
import subprocess
import time
import zlib

START, FILE_HEADER, DATA, ACK_ABORT, NOTIFICATION = 0, 1, 2, 3, 60
PLAIN, SYNC, FILE_MANAGER = 0, 1, 2
OK, INVALID_MESSAGE, USER_ABORTED, EOT, TRANSFER_DISABLED, CANNOT_WRITE_FILE = 0, 1, 2, 3, 7, 10
SKIP_FILE = 20
SAVED, CANCELLED = 1, 2
MAX_DATA_LENGTH = 2048 * 16384


# --- packet codec ---------------------------------------------------------


def integer(value):
    magnitude, out = abs(value), bytearray()
    while magnitude:
        out.append(magnitude & 0xFF)
        magnitude >>= 8
    return bytes(out) + bytes([len(out) | (0x80 if value < 0 else 0)])


def string(text):
    raw = text.encode() if isinstance(text, str) else text
    return raw + integer(len(raw))


def boolean(value):
    return b"T" if value else b"F"


def buffer(raw):
    return raw + integer(len(raw))


def trailer(transfer_id, packet_type):
    return string(transfer_id) + integer(packet_type)


def pop_integer(packet, signed=True):
    count = packet[-1] & (0x7F if signed else 0xFF)
    negative = signed and packet[-1] & 0x80
    if count > 8 or count + 1 > len(packet):
        raise ValueError("error parsing packet")
    value = int.from_bytes(packet[-1 - count : -1], "little")
    return (-value if negative else value), packet[: -1 - count]


def pop_string(packet):
    length, packet = pop_integer(packet, signed=False)
    if length > len(packet):
        raise ValueError("error parsing packet")
    return packet[len(packet) - length :], packet[: len(packet) - length]


def start_packet(transfer_id, transfer_type=PLAIN, destination="", request_key="", total=0):
    return (
        string(request_key)
        + boolean(False)
        + string(destination)
        + integer(transfer_type)
        + boolean(False)
        + integer(total)
        + trailer(transfer_id, START)
    )


def file_header(transfer_id, relative, size, is_file=True):
    return integer(size) + boolean(is_file) + string(relative) + trailer(transfer_id, FILE_HEADER)


def sync_header(transfer_id, relative, size, mtime, is_file=True):
    """A synchronisation's header: folder flag, change time 0, modification time."""
    return (integer(0 if is_file else 1) + integer(0) + integer(mtime) + integer(size)
            + boolean(is_file) + string(relative) + trailer(transfer_id, FILE_HEADER))


def data_packet(transfer_id, payload, declared, sequence, crc, compressed=True, ack=True):
    return (
        integer(crc)
        + integer(sequence)
        + buffer(payload)
        + integer(declared)
        + string("z" if compressed else "")
        + boolean(ack)
        + trailer(transfer_id, DATA)
    )


def ack_abort(transfer_id, reason):
    return integer(reason) + trailer(transfer_id, ACK_ABORT)


def ioctl(name):
    return string(name) + string("ioctl")


class deflater:
    """One zlib stream per transfer, each payload ending in a sync flush."""

    def __init__(self):
        self.stream = zlib.compressobj()
        self.sequence = 0
        self.crc = 0

    def packet(self, transfer_id, raw, ack=True):
        payload = self.stream.compress(raw) + self.stream.flush(zlib.Z_SYNC_FLUSH)
        self.crc = zlib.crc32(raw, self.crc)
        p = data_packet(transfer_id, payload, len(raw), self.sequence, self.crc, True, ack)
        self.sequence += 1
        return p


# --- the stand-in host's frames -------------------------------------------


class receiving_host:
    """A stand-in host process that listens, receives into `destination` and
    answers the dialogs of a plain transfer; the peer connects to it."""

    def __init__(self, host, plugin, destination, work, preexec=None, extra=(), wrap=()):
        """extra: the host's options after the answers (default: wait for up
        to 1000 transfers); wrap: a command line that the host's runs inside."""
        port_file = os.path.join(work, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.log_path = os.path.join(work, "receiver.out")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            list(wrap) + [host, plugin, "--listen", "0", port_file,
             "--echo-log",  # the log as it is written: a killed host prints it too
             "--set", 'file_transfer.recv="true"',
             "--set", 'file_transfer.destination="%s"' % destination,
             "--answer", 'file_transfer.show_transfer={"action":"save"}',
             "--answer", "file_transfer.transfer_done={}",
             "--answer", 'file_transfer.transfer_done_saved_=""',
             # The answer that would overwrite what is in the way.
             "--answer", 'file_transfer.retry_file_move={"action":"replace"}',
             *(extra or ("--transfers", "1000", "--transfer-seconds", "120"))],
            stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=preexec)
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and os.path.getsize(port_file)):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("receiver did not listen")
            time.sleep(0.05)
        with open(port_file) as f:
            port = int(f.read())
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.pending = b""
        self.replies = {}  # transfer id -> [(type, rest of the packet)]
        kind, version = self.frame()
        assert kind == b"v", kind
        self.send_frame(b"v", version)
        # What a sender of this version announces; the engine reads "/" paths.
        for name in ("zip_on", "use_options", "has_rpc_v2"):
            self.send(ioctl(name))

    def send_frame(self, kind, raw):
        self.sock.sendall(kind + struct.pack("<I", len(raw)) + raw)

    def send(self, packet):
        self.send_frame(b"d", packet)

    def frame(self):
        while len(self.pending) < 5 or len(self.pending) < 5 + struct.unpack(
            "<I", self.pending[1:5]
        )[0]:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError("receiver closed the connection")
            self.pending += chunk
        n = struct.unpack("<I", self.pending[1:5])[0]
        kind, raw = self.pending[:1], self.pending[5 : 5 + n]
        self.pending = self.pending[5 + n :]
        return kind, raw

    def reasons(self, transfer_id, count, seconds=30):
        """The first `count` reasons the receiver answered to the transfer."""
        self.wait(lambda: len(self.reasons_so_far(transfer_id)) >= count, seconds)
        return self.reasons_so_far(transfer_id)

    def notified(self, transfer_id, seconds=60):
        """Whether the receiver sent the transfer's closing notification."""
        return self.notification(transfer_id, seconds) is not None

    def notification(self, transfer_id, seconds=60):
        """The status of the transfer's closing notification (SAVED or
        CANCELLED), None when none came."""
        replies = lambda: [r for t, r in self.replies.get(transfer_id, []) if t == NOTIFICATION]
        self.wait(lambda: replies(), seconds)
        return pop_integer(replies()[0])[0] if replies() else None

    def wait(self, done, seconds):
        self.sock.settimeout(seconds)
        try:
            while not done():
                kind, raw = self.frame()
                if kind != b"d":
                    continue
                try:
                    packet_type, rest = pop_integer(raw)
                    tid, rest = pop_string(rest)
                except ValueError:
                    continue  # a command, not a transfer packet
                key = tid.decode(errors="replace")
                self.replies.setdefault(key, []).append((packet_type, rest))
        except (socket.timeout, EOFError):
            pass
        return done()

    def reasons_so_far(self, transfer_id):
        out = []
        for packet_type, rest in self.replies.get(transfer_id, []):
            if packet_type == ACK_ABORT:
                out.append(pop_integer(rest)[0])
        return out

    def abort_text(self, transfer_id):
        """The text after the last abort's reason, when there is one."""
        for packet_type, rest in reversed(self.replies.get(transfer_id, [])):
            if packet_type == ACK_ABORT:
                try:
                    return pop_string(pop_integer(rest)[1])[0].decode()
                except (ValueError, IndexError):
                    return ""
        return ""

    def output(self, seconds=60):
        """Closes the connection and waits for the host to end: its output."""
        self.sock.close()
        try:
            self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            pass
        return self.close()

    def close(self):
        self.sock.close()
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(30)
        self.log.close()
        with open(self.log_path, errors="replace") as f:
            return f.read()
