#!/usr/bin/env python3
"""A scripted peer of libfileferry's remote file manager.

Starts the stand-in host with the plug-in as the client side of a linked run,
connects to it as the operator's plug-in would and speaks the "rpc" frames
itself: listings of a real folder are checked against os.scandir and os.stat,
then hostile requests ("../" paths, paths outside the roots, huge counts,
malformed values) must each get their error status and leave everything
outside the sandbox as it was.

    fm_peer_test.py <screenrelay_host> <libfileferry.so>
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

PROTOCOL_VERSION = 10
SOCKET_DATA = b"d"
VERSION = b"v"

# Element kinds of the packet form.
K_NULL, K_STRING, K_ARRAY, K_OBJECT, K_NUMBER = 0, 1, 2, 3, 4


# ---- the packet codec: values pushed at the end, popped from the end ----------


def int_bytes(value):
    magnitude, negative = abs(value), value < 0
    body = b""
    while magnitude:
        body += bytes([magnitude & 0xFF])
        magnitude >>= 8
    return body + bytes([len(body) | (0x80 if negative else 0)])


def str_bytes(text):
    raw = text.encode() if isinstance(text, str) else text
    return raw + int_bytes(len(raw))


def element_bytes(value):
    if value is None:
        return int_bytes(K_NULL)
    if isinstance(value, (str, bytes)):
        return str_bytes(value) + int_bytes(K_STRING)
    if isinstance(value, bool):
        return element_bytes(int(value))
    if isinstance(value, int):
        return int_bytes(value) + int_bytes(K_NUMBER)
    if isinstance(value, list):
        body = b"".join(element_bytes(v) for v in reversed(value))
        return body + int_bytes(len(value)) + int_bytes(K_ARRAY)
    if isinstance(value, dict):
        body = b"".join(element_bytes(value[k]) + str_bytes(k) for k in sorted(value))
        return body + int_bytes(len(value)) + int_bytes(K_OBJECT)
    raise TypeError(value)


class reader:
    def __init__(self, data):
        self.data = data

    def integer(self):
        count = self.data[-1]
        n, negative = count & 0x7F, bool(count & 0x80)
        magnitude = int.from_bytes(self.data[-1 - n:-1], "little") if n else 0
        self.data = self.data[:-1 - n]
        return -magnitude if negative else magnitude

    def string(self):
        n = self.integer()
        raw = self.data[len(self.data) - n:]
        self.data = self.data[:len(self.data) - n]
        return raw.decode(errors="replace")

    def element(self):
        kind = self.integer()
        if kind == K_NULL:
            return None
        if kind == K_STRING:
            return self.string()
        if kind == K_NUMBER:
            return self.integer()
        if kind == K_ARRAY:
            return [self.element() for _ in range(self.integer())]
        if kind == K_OBJECT:
            out = {}
            for _ in range(self.integer()):
                key = self.string()
                out[key] = self.element()
            return out
        raise ValueError("kind %d" % kind)


def ioctl(name, args=b""):
    return args + str_bytes(name) + str_bytes("ioctl")


# ---- the peer ---------------------------------------------------------------------


class peer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.next_id = 1000
        self.frame(VERSION, struct.pack("<I", PROTOCOL_VERSION))
        self.send(ioctl("has_rpc"))
        # Neither direction disabled on this side: pushed receive first, popped send first.
        self.send(ioctl("permissions", b"F" + b"F"))

    def frame(self, kind, payload):
        self.sock.sendall(kind + struct.pack("<I", len(payload)) + payload)

    def send(self, packet):
        self.frame(SOCKET_DATA, packet)

    def read_frame(self):
        while True:
            if len(self.buffer) >= 5:
                n = struct.unpack("<I", self.buffer[1:5])[0]
                if len(self.buffer) >= 5 + n:
                    kind, body = self.buffer[:1], self.buffer[5:5 + n]
                    self.buffer = self.buffer[5 + n:]
                    return kind, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("host closed the connection")
            self.buffer += chunk

    def request_raw(self, call_id, rest):
        """rest: the frame's bytes below the call id (argument and method)."""
        self.send(rest + int_bytes(call_id) + str_bytes("req") + str_bytes("rpc") +
                  str_bytes("ioctl"))

    def reply(self, call_id, deadline=20.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            kind, body = self.read_frame()
            if kind != SOCKET_DATA:
                continue
            r = reader(body)
            try:
                if r.string() != "ioctl" or r.string() != "rpc" or r.string() != "res":
                    continue
            except (IndexError, ValueError):
                continue
            got = r.integer()
            error = r.string()
            result = None if error else r.element()
            if got == call_id:
                return error, result
        raise TimeoutError("no reply to %d" % call_id)

    def call(self, method, argument):
        self.next_id += 1
        self.request_raw(self.next_id, element_bytes(argument) + str_bytes(method))
        error, result = self.reply(self.next_id)
        if error:
            raise AssertionError("%s failed: %s" % (method, error))
        return result


# ---- the checks -------------------------------------------------------------------


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def expected_entry(folder, name):
    path = os.path.join(folder, name)
    try:
        st = os.stat(path)
    except OSError:
        st = os.lstat(path)  # a dangling link is described by itself
    kind = "d" if os.path.isdir(path) else "f"
    return {"t": kind, "n": name, "s": st.st_size, "m_": int(st.st_mtime)}


def listing_checks(p, folder):
    names = sorted((e.name for e in os.scandir(folder)), key=os.fsencode)
    expected = {n: expected_entry(folder, n) for n in names}

    whole = p.call("list", {"n": folder, "c": 1 << 40})
    check(whole["status"] == 200, "list status %r" % whole)
    check(whole["c"] == len(names), "list total %r" % whole["c"])
    check(whole["n"] == folder and whole["delimiter"] == "/", "list folder %r" % whole)
    check([e["n"] for e in whole["f"]] == names, "name order %r" % [e["n"] for e in whole["f"]])
    for entry in whole["f"]:
        check(entry == expected[entry["n"]], "entry %r, expected %r" % (entry, expected[entry["n"]]))

    page = p.call("list", {"n": folder, "o": 2, "c": 3})
    check([e["n"] for e in page["f"]] == names[2:5] and page["c"] == len(names),
          "page %r" % page)
    none = p.call("list", {"n": folder})
    check(none["f"] == [] and none["c"] == len(names), "no count %r" % none)

    def key_rows(reply, key):
        return [(e["t"] == "d", key(e)) for e in reply["f"]]

    for sort, key in (("size", lambda e: e["s"]), ("modified", lambda e: e["m_"]),
                      # The name compared is the part after the last "/" or "\".
                      ("name", lambda e: e["n"].split("\\")[-1].lower())):
        up = p.call("list", {"n": folder, "c": 100, "s": sort, "a": "true"})
        rows = key_rows(up, key)
        want = sorted(rows, key=lambda r: (not r[0], r[1]))
        check(rows == want, "%s ascending %r" % (sort, rows))
        down = p.call("list", {"n": folder, "c": 100, "s": sort, "a": "false"})
        rows = key_rows(down, key)
        want = [r for r in sorted(rows, key=lambda r: r[1], reverse=True) if not r[0]] + \
               [r for r in sorted(rows, key=lambda r: r[1], reverse=True) if r[0]]
        check(rows == want, "%s descending %r" % (sort, rows))

    doubled = p.call("list", {"n": folder.replace("/", "//"), "c": 1})
    check(doubled["n"] == folder, "doubled slashes answered as %r" % doubled.get("n"))
    for query in ("desktop_directory", "drop_location"):
        answer = p.call(query, {})
        check(answer["status"] == 200 and answer["path"].startswith("/"),
              "%s %r" % (query, answer))
    missing = p.call("list", {"n": folder + "/none"})
    check(missing == {"status": 404, "f": [], "c": 0}, "missing folder %r" % missing)


def snapshot(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            out[path] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def hostile_checks(p, sandbox, outside):
    before = snapshot(outside)
    victim = os.path.join(outside, "victim")
    cases = [
        ("rm", {"files": [sandbox + "/../" + os.path.basename(outside) + "/victim"]}, 400),
        ("rm", {"files": [sandbox + "/./a"]}, 400),
        ("mkdir", {"files": ["relative-evil"]}, 400),
        ("mkdir", {"files": ["C:\\Windows\\evil"]}, 400),
        ("rm", {"files": ["\\\\server\\share\\victim"]}, 400),
        ("rm", {"files": ["/"]}, 400),
        ("mv", {"files": [sandbox + "/a", victim]}, 400),
        ("mv", {"files": [sandbox + "/a", sandbox + "/../victim2"]}, 400),
        ("mv", {"files": [sandbox + "/a", sandbox + "/b"]}, 409),  # never replaces
        ("rm", {"files": victim}, 403),
        ("rm", {}, 403),
        ("rm", {"files": [7, None, {"x": 1}]}, 200),
        ("cp", {"files": [sandbox + "/a"]}, 500),  # no such method
        ("list", {"n": sandbox + "/../" + os.path.basename(outside)}, 400),
        ("list", {"n": "relative"}, 400),
        ("list", {"n": sandbox + "\0x"}, 400),  # never the text before the NUL
        ("list", {"n": 12}, 200),  # another type counts as absent: "/"
        ("list", {"n": sandbox, "o": -(1 << 62), "c": (1 << 63) - 1}, 200),
        ("send_dest", {"files": [victim]}, 403),
        ("exec", {"files": [victim]}, 500),
        ("permission", {"action": "bogus"}, 500),
    ]
    for method, argument, status in cases:
        result = p.call(method, argument)
        check(result.get("status") == status,
              "%s %r: %r, expected %d" % (method, argument, result, status))
    check(os.path.exists(sandbox + "/a") and os.path.exists(sandbox + "/b"), "mv replaced b")
    sent = p.call("send_dest", {"files": [sandbox + "/b"], "destination": "/peer/folder"})
    check(sent.get("status") == 200 and sent.get("transfer"), "send_dest %r" % sent)
    check(not os.path.exists("relative-evil"), "a relative folder was made")

    # Malformed frames: an unknown kind, a container count far beyond the
    # packet, a truncated string. Each is answered 500.
    malformed = [
        int_bytes(99) + str_bytes("list"),
        int_bytes(1 << 60) + int_bytes(K_ARRAY) + str_bytes("rm"),
        int_bytes(1 << 40) + int_bytes(K_OBJECT) + str_bytes("list"),
        b"\x05abc" + int_bytes(K_STRING) + str_bytes("mkdir"),
    ]
    for rest in malformed:
        p.next_id += 1
        p.request_raw(p.next_id, rest)
        error, result = p.reply(p.next_id)
        check(not error and result == {"status": 500, "description": "unknown cmd"},
              "malformed %r: %r %r" % (rest, error, result))
    # More elements than a frame may build (one null byte each): refused
    # without building them.
    p.next_id += 1
    rss_before = peak_rss_kib(p.host_pid)
    count = 3 << 20
    p.request_raw(p.next_id, b"\0" * count + int_bytes(count) + int_bytes(K_ARRAY) +
                  str_bytes("list"))
    error, result = p.reply(p.next_id)
    check(not error and result == {"status": 500, "description": "unknown cmd"},
          "a frame of %d nulls: %r %r" % (count, error, result))
    grown = peak_rss_kib(p.host_pid) - rss_before
    check(grown < FRAME_ALLOWANCE_KIB, "a frame of %d nulls grew the host by %d KiB" % (count, grown))
    # Not even a call id: nothing to answer, and the next request is served.
    p.send(b"\xff" + str_bytes("req") + str_bytes("rpc") + str_bytes("ioctl"))
    check(p.call("list", {"n": sandbox})["status"] == 200, "served after an unreadable frame")
    check(snapshot(outside) == before, "the folder outside changed")


# What a frame of a few MiB may cost the host: its own buffers, not an
# element per byte (about 60 bytes each). AddressSanitizer's redzones and
# quarantine make every allocation of an instrumented host larger.
FRAME_ALLOWANCE_KIB = (192 if "ASAN_OPTIONS" in os.environ else 64) * 1024


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def before_consent_checks(p):
    """A frame sent while the user has not yet answered the consent question
    is not read: 50 MiB of null bytes (one element each) leave the host's
    memory as it was, whatever the answer."""
    rss_before = peak_rss_kib(p.host_pid)
    count = 50 << 20
    p.next_id += 1
    p.request_raw(p.next_id, b"\0" * count + int_bytes(count) + int_bytes(K_ARRAY) +
                  str_bytes("list"))
    # The listing waits for the consent; the frame itself is in by then.
    time.sleep(3)
    grown = peak_rss_kib(p.host_pid) - rss_before
    check(grown < 4 * FRAME_ALLOWANCE_KIB,
          "a 50 MiB frame before consent grew the host by %d KiB" % grown)


def make_tree(sandbox):
    sizes = {"a": 0, "b": 1, "c.txt": 1023, "D-upper": 16385, "e f": 4096, "back\\slash": 7}
    for i, (name, size) in enumerate(sorted(sizes.items())):
        path = os.path.join(sandbox, name)
        with open(path, "wb") as f:
            f.write(b"x" * size)
        os.utime(path, (1_600_000_000 + i * 1000, 1_600_000_000 + i * 1000))
    for name in ("sub", "Zed", "empty"):
        os.mkdir(os.path.join(sandbox, name))
    with open(os.path.join(sandbox, "sub", "inner"), "wb") as f:
        f.write(b"y" * 100)
    os.symlink(os.path.join(sandbox, "gone"), os.path.join(sandbox, "dangling"))
    os.symlink(os.path.join(sandbox, "sub"), os.path.join(sandbox, "to-sub"))


def start_host(host, plugin, work, port_name, extra):
    port_file = os.path.join(work, port_name)
    args = [host, plugin, "--listen", "0", port_file, "--side", "1", "--operator", "0",
            "--until-closed", "--host-timers",
            "--set", 'file_transfer.send="true"', "--set", 'file_transfer.recv="true"',
            "--set", 'file_transfer.file_transfer.list="true"'] + extra
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work)
    for _ in range(500):
        if os.path.exists(port_file) and open(port_file).read().strip():
            break
        time.sleep(0.02)
    p = peer(int(open(port_file).read()))
    p.host_pid = proc.pid
    return proc, p


def main():
    host, plugin = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        sandbox = os.path.realpath(os.path.join(work, "sandbox"))
        outside = os.path.realpath(os.path.join(work, "outside"))
        os.mkdir(sandbox)
        os.mkdir(outside)
        with open(os.path.join(outside, "victim"), "w") as f:
            f.write("keep")
        make_tree(sandbox)
        # Before consent: the user has not answered, nothing is read.
        proc, p = start_host(host, plugin, work, "port0", [])
        try:
            before_consent_checks(p)
            p.sock.close()
            proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
        proc, p = start_host(host, plugin, work, "port",
                             ["--set", 'file_transfer.permissions.files_managed_remotely="true"'])
        try:
            listing_checks(p, sandbox)
            hostile_checks(p, sandbox, outside)
            p.sock.close()
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
        check(proc.returncode == 0, "host exit code %r" % proc.returncode)
        # The transfer that send_dest started ends with the connection.
        check(b"counter: transfer_impl_count = 0" in out, "transfers outlive the connection")
        if failures:
            print(out.decode(errors="replace")[-4000:])
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
