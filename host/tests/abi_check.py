#!/usr/bin/env python3
"""Loads libscreenrelay.so with a host built here from the documented layout
of the boundary (runtime table offsets, host and state-node slot orders, string
ops offsets, the packet form of the descriptor), calls load_plugin_v4 and checks
what the plug-in registers. Independent of the project's C++ headers."""
import ctypes as C
import struct
import sys

lib = C.CDLL(sys.argv[1], mode=C.RTLD_LOCAL)
P = C.c_void_p
keep = []  # callbacks and buffers must outlive the plug-in's use of them


def fn(restype, *args):
    def wrap(f):
        cf = C.CFUNCTYPE(restype, *args)(f)
        keep.append(cf)
        return C.cast(cf, P).value
    return wrap


def read_string(ops, obj):
    """A string crossing as (ops, object): data() at offset 4, size() at offset 12."""
    if not ops or not obj:
        return b""
    data = C.CFUNCTYPE(P, P)(C.c_void_p.from_address(ops + 4).value)
    size = C.CFUNCTYPE(C.c_size_t, P)(C.c_void_p.from_address(ops + 12).value)
    assert C.c_int32.from_address(ops).value == 0
    n = size(obj)
    return C.string_at(data(obj), n) if n else b""


def make_object(slots):
    """An interface object: its first word points to a table of slot functions."""
    table = (P * len(slots))(*slots)
    obj = (P * 1)(C.cast(table, P).value)
    keep.extend([table, obj])
    return C.cast(obj, P).value


@fn(C.c_int32, P)
def dummy(self):
    return 0


# ---- runtime table: version, then 34 eight-byte fields at 4 + 8n ----------------
log_lines = []


@fn(None, P, C.c_size_t)
def log_writer(text, length):
    log_lines.append(C.string_at(text, length).decode("utf-8", "replace"))


table = C.create_string_buffer(276)
keep.append(table)
struct.pack_into("<i", table, 0, 16)
struct.pack_into("<Q", table, 220, log_writer)  # log_writer, taken from version 16
assert C.sizeof(table) == 276

# ---- host state node: slots 0..20 ----------------------------------------------
subscribed = []


@fn(None, P)
def node_add_ref(self):
    pass


@fn(P, P, P, P)
def node_child(self, ops, path):
    return node


@fn(C.c_int32, P, P, P, P, C.c_int32, C.c_int32)
def node_register(self, ops, name, callback, enable, zero):
    if enable:
        subscribed.append(read_string(ops, name).decode())
    return 0


@fn(C.c_int64, P, P, P, P, P)
def node_broadcast(self, ops, name, text_ops, text):
    return 0


node_slots = [dummy] * 21
node_slots[0] = node_add_ref
node_slots[1] = node_add_ref
node_slots[3] = node_child
node_slots[12] = node_register
node_slots[20] = node_broadcast
node = make_object(node_slots)

# ---- host interface: slots 0..15, no reference-counting root ---------------------
sessions, counters = [], []


@fn(C.c_int32, P)
def host_version(self):
    return 9


@fn(P, P)
def host_runtime_table(self):
    return C.addressof(table)


@fn(P, P)
def host_root_node(self):
    return node


@fn(None, P, C.c_char_p, P, P)
def host_register_session(self, name, factory, descriptor):
    sessions.append((name.decode(), descriptor))


@fn(None, P, C.c_char_p, P)
def host_register_counter(self, name, counter):
    counters.append(name.decode())


@fn(P, P)
def host_null(self):
    return None


@fn(P, P, C.c_char_p)
def host_query(self, name):
    return None


host_slots = [dummy] * 16
host_slots[0] = host_version
host_slots[1] = host_runtime_table
host_slots[5] = host_root_node
host_slots[8] = host_register_session
host_slots[11] = host_register_counter
host_slots[13] = host_null
host_slots[15] = host_query
host = make_object(host_slots)

lib.load_plugin_v4.restype = C.c_int32
lib.load_plugin_v4.argtypes = [P]
result = lib.load_plugin_v4(host)
assert result == 0, result
assert [s[0] for s in sessions] == ["desktop"], sessions
assert "vask_input_proxy_obj_count" in counters, counters
assert "monitors" in subscribed, subscribed
assert any("metrics: allocated" in l for l in log_lines), log_lines

# ---- the descriptor: packet form, read from the end ------------------------------
length = C.c_uint32(0)
descriptor = C.CFUNCTYPE(P, C.POINTER(C.c_uint32))(sessions[0][1])
data = C.string_at(descriptor(C.byref(length)), length.value)


class Packet:
    def __init__(self, b):
        self.b, self.end = b, len(b)

    def byte(self):
        self.end -= 1
        return self.b[self.end]

    def uint(self):
        n = self.byte()
        self.end -= n
        return int.from_bytes(self.b[self.end:self.end + n], "little")

    def int(self):
        c = self.byte()
        n = c & 0x7F
        self.end -= n
        v = int.from_bytes(self.b[self.end:self.end + n], "little")
        return -v if c & 0x80 else v

    def bytes(self, n):
        self.end -= n
        return self.b[self.end:self.end + n]

    def element(self):
        kind = self.int()
        if kind == 0:
            return None
        if kind == 1:
            return self.bytes(self.int()).decode()
        if kind == 2:
            return [self.element() for _ in range(self.uint())]
        if kind == 3:
            out = {}
            for _ in range(self.uint()):
                key = self.bytes(self.uint()).decode()
                out[key] = self.element()
            return out
        if kind == 4:
            return self.int()
        raise ValueError("kind %d" % kind)


p = Packet(data)
tree = p.element()
assert p.end == 0, "descriptor not consumed exactly: %d bytes left" % p.end


def leaves(v):
    if isinstance(v, dict):
        for x in v.values():
            yield from leaves(x)
    elif isinstance(v, list):
        for x in v:
            yield from leaves(x)
    else:
        yield v


assert all(isinstance(x, str) for x in leaves(tree)), "every leaf is a string"
assert tree["info"]["name"] == "desktop" and tree["info"]["visible_name"] == "Desktop Control"
assert tree["info"]["release"] == "2024-10-02" and tree["features_root"] == "pelmora_v2"
assert sorted(tree["settings"]) == sorted(["view_quality", "leave_background", "leave_effects", "lock_no_net",
                                           "clipboard_view", "direct_keys", "optimize_resolution"])
assert sorted(tree["features"]) == sorted(["view", "view_control", "stream", "stream_control", "clipboard"])
assert tree["features"]["clipboard"]["cmd"] == {"on": "connect", "key": "clipboard", "neq": "disable"}
print("abi layout check passed: %d-byte descriptor, %d log lines" % (len(data), len(log_lines)))
