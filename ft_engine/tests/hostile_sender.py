#!/usr/bin/env python3
"""A sender that does not follow the rules, in its own process, against the
real receiving side: a stand-in host process with libfileferry over loopback
TCP. Whatever it names or packs, nothing lands outside the destination.
    hostile_sender.py <screenrelay_host> <libfileferry.so>
"""

import glob
import os
import resource
import signal
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ft_peer  # noqa: E402
from case_checks import check, failures, listing, settled  # noqa: E402


def transfer_ids():
    n = 0
    while True:
        n += 1
        yield "hostile%d" % n


def names_outside(host, ids, root):
    dest, outside = os.path.join(root, "dest"), os.path.join(root, "outside")
    with open(os.path.join(outside, "kept"), "w") as f:
        f.write("kept")
    for relative in ("../escape", "a/../../escape", os.path.join(outside, "absolute"), "./dot",
                     "a//b", "a/", "", "../\nFORGED line"):
        tid = next(ids)
        host.send(ft_peer.start_packet(tid, total=10))
        check(host.reasons(tid, 1) == [ft_peer.OK], "start of %r acknowledged" % relative)
        host.send(ft_peer.file_header(tid, relative, 10))
        host.send(ft_peer.deflater().packet(tid, b"0123456789"))
        reasons = host.reasons(tid, 2)
        check(reasons[:2] == [ft_peer.OK, ft_peer.USER_ABORTED],
              "%r refused with reason 2 (got %s)" % (relative, reasons))
    check(listing(outside) == ["kept"], "nothing written outside: %s" % listing(outside))
    check(settled(dest, []) == [], "nothing left inside: %s" % listing(dest))
    check(not os.path.exists(os.path.join(root, "escape")), "no escape beside the destination")


def no_forged_log_lines(host):
    """A peer's name is logged with its control characters escaped: it writes
    no line of its own in the host's log (printed once the host has ended)."""
    with open(host.log_path, errors="replace") as log:
        lines = log.read().splitlines()
    check(any("FORGED" in line for line in lines), "the refused name was logged")
    forged = [line for line in lines if line.startswith("FORGED")]
    check(not forged, "a received name wrote a log line: %r" % forged)


def links_in_the_destination(host, ids, root):
    # Received into a folder of its own, the tree is moved into the destination
    # at the end: that move must not follow the links it finds there, even
    # when the answer to every conflict is "replace".
    dest, outside = os.path.join(root, "dest"), os.path.join(root, "outside")
    os.symlink(outside, os.path.join(dest, "link"))
    os.symlink(os.path.join(outside, "kept"), os.path.join(dest, "last-link"))
    tid = next(ids)
    z = ft_peer.deflater()
    host.send(ft_peer.start_packet(tid, total=20))
    host.send(ft_peer.file_header(tid, "link", 0, is_file=False))
    host.send(ft_peer.file_header(tid, "link/through", 10))
    host.send(z.packet(tid, b"through!!\n"))
    host.send(ft_peer.file_header(tid, "last-link", 10))
    z.crc = 0  # the check runs per file
    host.send(z.packet(tid, b"replaced\n"))
    host.send(ft_peer.ack_abort(tid, ft_peer.EOT))
    check(host.notified(tid), "the transfer through links ends (reasons %s)" % host.reasons(tid, 0))
    check(listing(outside) == ["kept"], "nothing written through a link: %s" % listing(outside))
    with open(os.path.join(outside, "kept")) as f:
        check(f.read() == "kept", "the last link's target is untouched")
    check(os.path.islink(os.path.join(dest, "link")), "the folder link is still a link")
    check(settled(dest, ["last-link", "link"]) == ["last-link", "link"],
          "nothing else in the destination: %s" % listing(dest))


def unrequested_file_manager(host, ids, root):
    outside = os.path.join(root, "outside")
    for key in ("", "never_requested_key"):
        tid = next(ids)
        host.send(ft_peer.start_packet(tid, ft_peer.FILE_MANAGER, outside, key, total=10))
        host.send(ft_peer.file_header(tid, "managed", 10))
        reasons = host.reasons(tid, 1)
        check(reasons[:1] == [ft_peer.TRANSFER_DISABLED],
              "file-manager start with key %r refused with reason 7 (got %s)" % (key, reasons))
        check(host.abort_text(tid) ==
              "You do not have permission to transfer files in this direction.",
              "its text: %r" % host.abort_text(tid))
    check(listing(outside) == ["kept"], "the file manager wrote nothing: %s" % listing(outside))


def decompression_bomb(host, ids, root):
    dest = os.path.join(root, "dest")
    before = settled(dest, ["last-link", "link"])
    stream = zlib.compressobj()
    bomb = stream.compress(bytes(40 << 20)) + stream.flush(zlib.Z_SYNC_FLUSH)
    for declared, label in ((100, "inflates beyond its declared length"),
                            (ft_peer.MAX_DATA_LENGTH + 1, "declares more than 2,048 chunks")):
        tid = next(ids)
        host.send(ft_peer.start_packet(tid, total=declared))
        host.send(ft_peer.file_header(tid, "bomb.bin", declared))
        host.send(ft_peer.data_packet(tid, bomb, declared, 0, 0))
        reasons = host.reasons(tid, 3)
        check(reasons == [ft_peer.OK, ft_peer.OK, ft_peer.CANNOT_WRITE_FILE],
              "a %d-byte bomb that %s ends with reason 10 (got %s)" % (len(bomb), label, reasons))
        host.send(ft_peer.ack_abort(tid, ft_peer.EOT))
    check(settled(dest, before) == before, "no bomb and no part file kept: %s" % listing(dest))


def part_file_lock(host, ids, root):
    # The sender holds back the rest of the file, so the check does not race it.
    dest = os.path.join(root, "dest")
    tid = next(ids)
    z = ft_peer.deflater()
    host.send(ft_peer.start_packet(tid, total=1 << 20))
    host.send(ft_peer.file_header(tid, "held.bin", 1 << 20))
    host.send(z.packet(tid, os.urandom(16384)))
    check(host.reasons(tid, 3) == [ft_peer.OK] * 3, "first packet of the held file acknowledged")
    # The file is received below a receive folder of the destination.
    parts = glob.glob(os.path.join(glob.escape(dest), "*.file_part", "held.bin.file_part"))
    check(len(parts) == 1, "one part file: %s" % parts)
    locks = subprocess.run(["lslocks", "--noheadings", "--raw", "-o", "PID,TYPE,PATH"],
                           capture_output=True, text=True).stdout
    mine = [line.split(" ", 2) for line in locks.splitlines()]
    mine = [fields[1:] for fields in mine if fields[0] == str(host.process.pid)]
    check(parts and [ "POSIX", os.path.realpath(parts[0])] in mine,
          "lslocks shows the part file's lock: %s" % mine)
    host.send(ft_peer.ack_abort(tid, ft_peer.USER_ABORTED))


def file_size_limit(host_path, plugin, work):
    # A host that ignores SIGXFSZ sees a write beyond the limit fail with EFBIG.
    limit = 1 << 20

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    dest = os.path.join(work, "limited")
    os.mkdir(dest)
    host = ft_peer.receiving_host(host_path, plugin, dest, work, limited)
    try:
        tid = "limited1"
        z = ft_peer.deflater()
        size = 4 * limit
        host.send(ft_peer.start_packet(tid, total=size))
        host.send(ft_peer.file_header(tid, "big.bin", size))
        packets = size // (1 << 18)
        for _ in range(packets):
            host.send(z.packet(tid, os.urandom(1 << 18)))
        host.wait(lambda: ft_peer.CANNOT_WRITE_FILE in host.reasons_so_far(tid), 30)
        reasons = host.reasons_so_far(tid)
        acknowledged = reasons.count(ft_peer.OK)
        check(reasons[-1:] == [ft_peer.CANNOT_WRITE_FILE] and acknowledged < 2 + packets,
              "a write beyond the file-size limit ends with reason 10 (got %s)" % reasons)
        check(host.process.poll() is None, "the receiving host is still running")
        check(settled(dest, []) == [], "no truncated file and no part file: %s" % listing(dest))
    finally:
        host.close()


def main():
    host_path, plugin = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="ft-hostile-") as work:
        for name in ("dest", "outside"):
            os.mkdir(os.path.join(work, name))
        host = ft_peer.receiving_host(host_path, plugin, os.path.join(work, "dest"), work)
        ids = transfer_ids()
        try:
            names_outside(host, ids, work)
            links_in_the_destination(host, ids, work)
            unrequested_file_manager(host, ids, work)
            decompression_bomb(host, ids, work)
            part_file_lock(host, ids, work)
            check(host.process.poll() is None, "the receiving host is still running")
        finally:
            host.close()
            no_forged_log_lines(host)
            if failures:
                sys.stdout.write(open(host.log_path, errors="replace").read()[-4000:])
        file_size_limit(host_path, plugin, work)
    print("%d failed" % len(failures) if failures else "all refused", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
