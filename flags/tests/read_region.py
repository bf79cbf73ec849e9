"""Reads one metric's counters from another process's metrics region.

Usage: read_region.py PID HANDLE NAME
Prints "total sum count0 count1 ..." for the first data block named NAME.
"""
import mmap
import struct
import sys

COMPLETE = 0x79476318
STRING, ENTRY, DATA = 0x9EBEB2A9, 0xCB893157, 0xADF3F363

pid, handle, wanted = sys.argv[1], sys.argv[2], sys.argv[3]
with open(f"/proc/{pid}/fd/{handle}", "r+b") as f:
    region = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)

magic, _check, version, first, total, _reserved, free = struct.unpack_from("<QIIIIII", region, 0)
if magic != 0x8F1668807D9CE5BC or version != 0xBF1CD3C3 or total != len(region):
    sys.exit("not a metrics region")

strings, entries = {}, {}
at = first
while at < min(free, total):
    size, _check, tag, state = struct.unpack_from("<IIII", region, at)
    if size < 16 or tag == 0:
        break
    if state == COMPLETE:
        if tag == STRING:
            (length,) = struct.unpack_from("<H", region, at + 16)
            strings[at] = region[at + 18 : at + 18 + length].decode()
        elif tag == ENTRY:
            entries[at] = struct.unpack_from("<IIii", region, at + 16)
        elif tag == DATA:
            name, _unit, entry, _ = struct.unpack_from("<IIII", region, at + 16)
            if strings.get(name) == wanted:
                buckets = entries[entry][1]
                total_sum, count_total = struct.unpack_from("<QI", region, at + 32)
                counts = struct.unpack_from(f"<{buckets}I", region, at + 44)
                print(count_total, total_sum, *counts)
                sys.exit(0)
    at += size
sys.exit("metric not found")
