#!/usr/bin/env python3
"""Files that cannot be placed as they were sent, against the real receiving
side: a stand-in host process with libfileferry over loopback TCP, the sender
played by the Python peer or by a second host process. One row per case:
what arrives, and what the sender is told. No case may end the transfer for
one file, leave a part file behind, or read as saved when a file was not.
    placement_cases.py <screenrelay_host> <libfileferry.so>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ft_peer  # noqa: E402
from case_checks import check, failures, listing, settled  # noqa: E402

NOT_ENOUGH_SPACE = "There is not enough free space to save the files."
BAD_LOCATION = "Unable to transfer the file to the specified location."
NO_TRANSFER_LEFT = "counter: transfer_impl_count = 0"


def content(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        return repr(e)


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def dead_pid():
    """A process id that no process has now."""
    pid = 4000000
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return pid
        except PermissionError:
            pass
        pid -= 1


class context:
    def __init__(self, host, plugin, work):
        self.host, self.plugin, self.work = host, plugin, work

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def receiver(self, dest, extra=(), wrap=()):
        return ft_peer.receiving_host(self.host, self.plugin, dest, self.work, extra=extra,
                                      wrap=wrap)

    def sync_receiver(self, dest):
        """A receiver whose user synchronises into `dest`."""
        return self.receiver(dest, extra=(
            "--answer", 'file_transfer.change_destination_sync="%s"' % dest,
            "--transfers", "1000", "--transfer-seconds", "120"))

    def send_file(self, r, tid, z, relative, data, mtime=None):
        """A file's header (a synchronisation's when mtime is given) and its data."""
        r.send(ft_peer.file_header(tid, relative, len(data)) if mtime is None
               else ft_peer.sync_header(tid, relative, len(data), mtime))
        z.crc = 0  # the check runs per file
        r.send(z.packet(tid, data))

    def host_pair(self, dest, paths, sync=False, wrap=()):
        """A receiving host (run inside `wrap`) and a sending host process;
        the sender's output and the receiver's."""
        port_file = os.path.join(self.work, "pair-port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        receiver = subprocess.Popen(
            list(wrap) + [self.host, self.plugin, "--listen", "0", port_file,
                          "--set", 'file_transfer.recv="true"',
                          "--set", 'file_transfer.destination="%s"' % dest,
                          "--answer", 'file_transfer.show_transfer={"action":"save"}',
                          "--answer", 'file_transfer.change_destination_sync="%s"' % dest,
                          "--answer", "file_transfer.transfer_done={}",
                          "--answer", 'file_transfer.transfer_done_saved_=""',
                          "--transfers", "1", "--transfer-seconds", "120"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and os.path.getsize(port_file)):
            if time.monotonic() > deadline or receiver.poll() is not None:
                receiver.kill()
                return "", receiver.communicate()[0].decode(errors="replace")
            time.sleep(0.05)
        with open(port_file) as f:
            port = f.read().strip()
        action = "--sync" if sync else "--send"
        sender = subprocess.run(
            [self.host, self.plugin, "--connect", port, "--set", 'file_transfer.send="true"',
             "--transfers", "1", "--transfer-seconds", "120"]
            + [arg for path in paths for arg in (action, path)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
        received = receiver.communicate(timeout=180)[0]
        return sender.stdout.decode(errors="replace"), received.decode(errors="replace")


def told(sender_output):
    """What the receiver told a sending host: "saved", "cancel" or ""."""
    found = re.findall(r"^transfer \d+: done \S+ remote (\w+)", sender_output, re.M)
    return found[-1] if found else ""


# --- the cases ----------------------------------------------------------------------


def same_name_twice(c):
    dest = c.folder("dest")
    r = c.receiver(dest)
    try:
        tid, z = "twice", ft_peer.deflater()
        r.send(ft_peer.start_packet(tid, total=30))
        c.send_file(r, tid, z, "report.txt", b"first one")
        c.send_file(r, tid, z, "report.txt", b"second one")
        c.send_file(r, tid, z, "other.txt", b"the next file")
        r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
        status = r.notification(tid)
        reasons = r.reasons_so_far(tid)
        check(reasons == [ft_peer.OK] * 7, "every header and data packet answered 0: %s" % reasons)
        check(status == ft_peer.CANCELLED,
              "the sender is not told that all was saved (notification %s)" % status)
        check(settled(dest, ["other.txt", "report.txt"]) == ["other.txt", "report.txt"],
              "the first report.txt and the next file arrive, no part file: %s" % listing(dest))
        check(content(os.path.join(dest, "report.txt")) == b"first one", "the first one is kept")
        check(content(os.path.join(dest, "other.txt")) == b"the next file", "the next file whole")
    finally:
        r.close()


def skip_consumes_data(c):
    dest = c.folder("dest")
    # The sender's user answers: its own dialogs are local ones.
    r = c.receiver(dest, extra=("--answer", 'file_transfer.message.remote={"action":"ignore"}',
                                "--transfers", "1000", "--transfer-seconds", "120"))
    try:
        tid, z = "skip", ft_peer.deflater()
        r.send(ft_peer.start_packet(tid, total=40))
        # Its folder was never announced: the part file cannot be created.
        c.send_file(r, tid, z, "missing/skipped.bin", os.urandom(20000))
        c.send_file(r, tid, z, "after.bin", b"after the skipped file")
        r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
        status = r.notification(tid)
        reasons = r.reasons_so_far(tid)
        check(reasons == [ft_peer.OK, ft_peer.SKIP_FILE, ft_peer.OK, ft_peer.OK, ft_peer.OK],
              "the skipped file is answered 20, its data and the next file 0: %s" % reasons)
        check(status == ft_peer.SAVED, "the sender is told the rest was saved (%s)" % status)
        check(settled(dest, ["after.bin"]) == ["after.bin"], "only the next file arrives: %s"
              % listing(dest))
        check(content(os.path.join(dest, "after.bin")) == b"after the skipped file",
              "the next file inflates whole after the skipped data")
    finally:
        r.close()


def refused_starts_leave_nothing(c):
    dest = c.folder("dest")
    r = c.receiver(dest, extra=("--until-closed",))
    for n in range(25):
        r.send(ft_peer.start_packet("type%d" % n, transfer_type=3, total=10))
        r.send(ft_peer.start_packet("place%d" % n, destination=dest + "//x", total=10))
        r.send(ft_peer.start_packet("fm%d" % n, ft_peer.FILE_MANAGER, dest, total=10))
    check(r.reasons("type24", 1) == [ft_peer.INVALID_MESSAGE], "transfer type 3 answered 1")
    check(r.reasons("place24", 1) == [ft_peer.USER_ABORTED] and
          r.abort_text("place24") == BAD_LOCATION, "a doubled separator answered 2 with its text")
    check(r.reasons("fm24", 1) == [ft_peer.TRANSFER_DISABLED], "an unasked file manager gets 7")
    # A total that would wrap the free-space sum is refused, not let through.
    r.send(ft_peer.start_packet("huge", total=(1 << 64) - 1))
    check(r.reasons("huge", 1) == [ft_peer.CANNOT_WRITE_FILE] and
          r.abort_text("huge") == NOT_ENOUGH_SPACE, "2^64-1 bytes refused: %s %r"
          % (r.reasons_so_far("huge"), r.abort_text("huge")))
    out = r.output()
    check(NO_TRANSFER_LEFT in out, "no refused transfer outlives the connection: %s"
          % re.findall(r"counter: transfer_impl_count = \d+", out))
    check(listing(dest) == [], "nothing created: %s" % listing(dest))


def duplicate_id(c):
    dest = c.folder("dest")
    r = c.receiver(dest, extra=("--until-closed",))
    tid, z = "same-id", ft_peer.deflater()
    r.send(ft_peer.start_packet(tid, total=20))
    r.send(ft_peer.file_header(tid, "first.bin", 20))
    r.send(z.packet(tid, b"0123456789"))
    check(r.reasons(tid, 3) == [ft_peer.OK] * 3, "the first start runs")
    r.send(ft_peer.start_packet(tid, total=5))
    r.send(z.packet(tid, b"abcdefghij"))
    r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
    status = r.notification(tid)
    check(r.reasons_so_far(tid) == [ft_peer.OK] * 4,
          "the second start is not answered; the running one goes on: %s" % r.reasons_so_far(tid))
    check(status == ft_peer.SAVED, "the sender is told its files were saved (%s)" % status)
    check(settled(dest, ["first.bin"]) == ["first.bin"] and
          content(os.path.join(dest, "first.bin")) == b"0123456789abcdefghij",
          "the running transfer's file arrives whole: %s" % listing(dest))
    out = r.output()
    check(NO_TRANSFER_LEFT in out, "neither start outlives the connection: %s"
          % re.findall(r"counter: transfer_impl_count = \d+", out))


def names_up_to_the_limit(c):
    dest = c.folder("dest")
    r = c.receiver(dest)
    try:
        names = ["l" * 246 + ".txt", "\u00e9" * 127 + "x"]  # 250 and 255 bytes
        for n, name in enumerate(names):
            tid, z = "long%d" % n, ft_peer.deflater()
            r.send(ft_peer.start_packet(tid, total=10))
            c.send_file(r, tid, z, name, b"long name")
            r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
            status = r.notification(tid)
            check(r.reasons_so_far(tid) == [ft_peer.OK] * 3 and status == ft_peer.SAVED,
                  "a %d-byte name: answered %s, told %s" % (len(name.encode()),
                                                            r.reasons_so_far(tid), status))
        check(settled(dest, sorted(names)) == sorted(names),
              "both names arrive, no part file: %s" % [len(n.encode()) for n in listing(dest)])
    finally:
        r.close()


def link_in_a_sent_folder(c):
    src, dest = c.folder("src"), c.folder("dest")
    write(os.path.join(src, "tree", "real.txt"), b"the real file")
    os.symlink("real.txt", os.path.join(src, "tree", "link.txt"))
    os.symlink("nowhere", os.path.join(src, "tree", "dangling"))
    sent, received = c.host_pair(dest, [os.path.join(src, "tree")])
    check(told(sent) == "saved", "the sender is told the folder was saved: %r" % told(sent))
    check(listing(dest) == ["tree", "tree/link.txt", "tree/real.txt"],
          "the linked file arrives as its content, the dangling link not: %s" % listing(dest))
    check(content(os.path.join(dest, "tree", "link.txt")) == b"the real file",
          "the link's target's content")
    check(NO_TRANSFER_LEFT in sent and NO_TRANSFER_LEFT in received,
          "no transfer outlives either host")


def file_replaced_by_a_folder(c):
    src, dest = c.folder("src"), c.folder("dest")
    write(os.path.join(src, "tree", "x"), b"a file first", mtime=1600000000)
    write(os.path.join(src, "tree", "z"), b"after x", mtime=1600000000)
    sent, _ = c.host_pair(dest, [os.path.join(src, "tree")], sync=True)
    check(told(sent) == "saved", "the first synchronisation is saved: %r" % told(sent))
    os.unlink(os.path.join(src, "tree", "x"))
    write(os.path.join(src, "tree", "x", "inner"), b"now a folder", mtime=1600000100)
    write(os.path.join(src, "tree", "z"), b"z changed", mtime=1600000200)
    # What a receiver killed while it rewrote the records leaves: the
    # temporary file beside ".file.sync.dat", a dot before its name.
    stale = os.path.join(dest, "tree", "..file.sync.dat.%d-1804289383.tmp" % dead_pid())
    write(stale, b"half a record file")
    sent, _ = c.host_pair(dest, [os.path.join(src, "tree")], sync=True)
    check(told(sent) == "saved", "the second synchronisation is saved: %r" % told(sent))
    check(content(os.path.join(dest, "tree", "x", "inner")) == b"now a folder",
          "the folder replaces the file: %s" % listing(dest))
    check(content(os.path.join(dest, "tree", "x(1)")) == b"a file first",
          "the file in its way is kept under a new name")
    check(content(os.path.join(dest, "tree", "z")) == b"z changed", "the rest is synchronised")
    check(not os.path.exists(stale), "the dead receiver's temporary record file is gone")
    check(not [n for n in listing(dest) if n.endswith(".file_part")], "no part file left")


def sync_onto_a_small_file_system(c):
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        print("skipped: no user and mount namespaces for a small tmpfs", flush=True)
        return
    src, seed, dest, back = (c.folder(n) for n in ("src", "seed", "small", "back"))
    for n in range(6):
        write(os.path.join(src, "tree", "big%d" % n), os.urandom(1 << 20), mtime=1600000000)
    write(os.path.join(src, "tree", "changed.txt"), b"the sender's version", mtime=1600000300)
    shutil.copytree(os.path.join(src, "tree"), os.path.join(seed, "tree"))
    write(os.path.join(seed, "tree", "changed.txt"), b"older", mtime=1600000000)
    # 8 MiB, 6 of them the tree already synchronised: less free than the tree.
    script = ('mount -t tmpfs -o size=8m tmpfs "$0" && cp -a "$1/." "$0" && shift 2 && "$@"; '
              's=$?; cp -a "$0/." "%s"; exit $s' % back)
    wrap = ["unshare", "-rm", "sh", "-c", script, dest, seed]
    sent, received = c.host_pair(dest, [os.path.join(src, "tree")], sync=True, wrap=wrap + ["--"])
    check(told(sent) == "saved", "the sender is told the tree was saved: %r" % told(sent))
    check(NOT_ENOUGH_SPACE not in received, "no free-space refusal")
    check(content(os.path.join(back, "tree", "changed.txt")) == b"the sender's version",
          "the changed file arrives: %s" % listing(back))
    check(content(os.path.join(back, "tree", "big0")) == content(os.path.join(src, "tree",
                                                                              "big0")),
          "the unchanged files stay as they were")


def small_files_onto_a_small_file_system(c):
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        print("skipped: no user and mount namespaces for a small tmpfs", flush=True)
        return
    src, dest, back = (c.folder(n) for n in ("src", "small", "back"))
    size, margin = 64 << 10, 1 << 20
    for n in range(60):
        write(os.path.join(src, "tree", "f%02d" % n), os.urandom(size), mtime=1600000000)
    # 4 MiB for 3.75 MiB of files: with the margin only some fit. What is
    # free once the receiver is done goes to "free" beside the copy.
    script = ('mount -t tmpfs -o size=4m tmpfs "$0" && shift && "$@"; s=$?; '
              'stat -f -c "%%a %%S" "$0" > "%s/free"; cp -a "$0/." "%s"; exit $s' % (back, back))
    wrap = ["unshare", "-rm", "sh", "-c", script, dest]
    sent, received = c.host_pair(dest, [os.path.join(src, "tree")], sync=True, wrap=wrap + ["--"])
    with open(os.path.join(back, "free")) as f:
        blocks, block = (int(v) for v in f.read().split())
    free = blocks * block
    arrived = [n for n in listing(back) if n.startswith("tree/f")]
    check(told(sent) != "saved", "the sender is not told the tree was saved: %r" % told(sent))
    check(NOT_ENOUGH_SPACE in sent + received, "the free-space refusal is the reason")
    check(0 < len(arrived) < 60, "some files arrive, not all: %d" % len(arrived))
    check(all(content(os.path.join(back, n)) == content(os.path.join(src, n)) for n in arrived),
          "each file that arrives is whole")
    # The stop is at the first file that does not fit: it would not have,
    # and the one before it did.
    check(margin <= free < margin + size, "free at the stop: %d" % free)
    check(not [n for n in listing(back) if n.endswith(".file_part")], "no part file left")


def conflicts_in_a_folder(c, answer, in_the_way):
    """A folder of 12 files, 3 of them already at the receiver (as a file or
    a folder, `in_the_way`), the user answering `answer` to each conflict."""
    dest = c.folder("dest")
    names = ["f%02d.txt" % n for n in range(12)]
    taken = names[2], names[6], names[10]
    for name in taken:
        if in_the_way == "file":
            write(os.path.join(dest, "tree", name), b"kept here")
        else:
            write(os.path.join(dest, "tree", name, "inner"), b"kept here")
    r = c.receiver(dest, extra=(
        "--answer", 'file_transfer.retry_file_move={"action":"%s"}' % answer,
        "--transfers", "1000", "--transfer-seconds", "120"))
    try:
        tid, z = "conflicts", ft_peer.deflater()
        r.send(ft_peer.start_packet(tid, total=12 * 9))
        r.send(ft_peer.file_header(tid, "tree", 0, is_file=False))
        for name in names:
            c.send_file(r, tid, z, "tree/" + name, b"sent " + name.encode())
        r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
        status = r.notification(tid)
        check(status == ft_peer.CANCELLED, "the sender is not told saved (%s)" % status)
        expected = ["tree"] + ["tree/" + n for n in names]
        if in_the_way == "folder":
            expected += ["tree/%s/inner" % n for n in taken]
        check(settled(dest, sorted(expected)) == sorted(expected),
              "every other file placed, nothing else left: %s" % listing(dest))
        inner = "" if in_the_way == "file" else "/inner"
        wrong = [n for n in names if n in taken and
                 content(os.path.join(dest, "tree", n) + inner) != b"kept here" or
                 n not in taken and content(os.path.join(dest, "tree", n)) != b"sent " + n.encode()]
        check(not wrong, "what was there stays, the rest arrives whole: wrong %s" % wrong)
    finally:
        r.close()


def header_without_record_fields(c):
    dest = c.folder("dest")
    write(os.path.join(dest, "note.txt"), b"changed here")
    r = c.sync_receiver(dest)
    try:
        tid, z = "no-fields", ft_peer.deflater()
        r.send(ft_peer.start_packet(tid, ft_peer.SYNC, total=13))
        # A plain header: no folder flag, times or record.
        c.send_file(r, tid, z, "note.txt", b"the sender's")
        r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
        status = r.notification(tid)
        check(status == ft_peer.SAVED, "the placed file reads as saved (%s)" % status)
        check(content(os.path.join(dest, "note.txt")) == b"the sender's", "the file arrives")
        check(content(os.path.join(dest, "note(1).txt")) == b"changed here",
              "the receiver's version is kept: %s" % listing(dest))
    finally:
        r.close()


def link_at_a_part_file_name(c):
    dest, outside = c.folder("dest"), c.folder("outside")
    write(os.path.join(outside, "kept"), b"kept")
    os.symlink(os.path.join(outside, "kept"), os.path.join(dest, "a.txt.file_part"))
    r = c.sync_receiver(dest)
    try:
        tid, z = "part-link", ft_peer.deflater()
        r.send(ft_peer.start_packet(tid, ft_peer.SYNC, total=10))
        c.send_file(r, tid, z, "a.txt", b"a fresh one", mtime=1600000000)
        r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
        status = r.notification(tid)
        check(status == ft_peer.SAVED, "the file starts afresh and is saved (%s)" % status)
        check(content(os.path.join(dest, "a.txt")) == b"a fresh one", "the file arrives")
        check(not os.path.lexists(os.path.join(dest, "a.txt.file_part")), "the link is gone")
        check(content(os.path.join(outside, "kept")) == b"kept", "its target is untouched")
    finally:
        r.close()


def path_through_a_link(c):
    dest, outside = c.folder("dest"), c.folder("outside")
    write(os.path.join(outside, "kept"), b"kept")
    os.symlink(outside, os.path.join(dest, "link"))
    r = c.sync_receiver(dest)
    try:
        tid, z = "through-link", ft_peer.deflater()
        r.send(ft_peer.start_packet(tid, ft_peer.SYNC, total=20))
        c.send_file(r, tid, z, "link/through", b"through!!", mtime=1600000000)
        c.send_file(r, tid, z, "after.txt", b"the rest", mtime=1600000000)
        r.send(ft_peer.ack_abort(tid, ft_peer.EOT))
        status = r.notification(tid)
        reasons = r.reasons_so_far(tid)
        check(reasons == [ft_peer.OK, ft_peer.SKIP_FILE, ft_peer.OK, ft_peer.OK, ft_peer.OK],
              "the file through the link is skipped, the next one received: %s" % reasons)
        check(status == ft_peer.CANCELLED, "the sender is not told saved (%s)" % status)
        check(listing(outside) == ["kept"] and content(os.path.join(outside, "kept")) == b"kept",
              "nothing written through the link: %s" % listing(outside))
        check(content(os.path.join(dest, "after.txt")) == b"the rest", "the rest arrives")
        check(os.path.islink(os.path.join(dest, "link")), "the link stays a link")
    finally:
        r.close()


CASES = [
    # name, function, what arrives, what the sender is told
    ("same name twice", same_name_twice,
     "the first of two report.txt and the next file", "0 for each packet, then not saved"),
    ("skip in retry_file_create", skip_consumes_data,
     "the file after the skipped one, whole", "20 for the skipped file, then saved"),
    ("refused starts", refused_starts_leave_nothing,
     "nothing; no transfer object left", "1, 2 or 7 for each start, 10 for 2^64-1 bytes"),
    ("duplicate id", duplicate_id,
     "the running transfer's file", "nothing for the second start, then saved"),
    ("names of 250 and 255 bytes", names_up_to_the_limit,
     "both files under their names", "0 and saved"),
    ("link in a sent folder", link_in_a_sent_folder,
     "the link as its target's content, no dangling link", "saved"),
    ("file replaced by a folder", file_replaced_by_a_folder,
     "the folder, the old file beside it, no stale record file", "saved"),
    ("sync onto a small tmpfs", sync_onto_a_small_file_system,
     "the one changed file", "saved"),
    ("small files onto a small tmpfs", small_files_onto_a_small_file_system,
     "the files up to the first that does not fit", "10, then not saved"),
    ("declined conflicts in a folder",
     lambda c: conflicts_in_a_folder(c, "cancel", "file"),
     "every file without a conflict; the 3 there stay", "not saved"),
    ("failed moves midway", lambda c: conflicts_in_a_folder(c, "replace", "folder"),
     "every file but the 3 a folder is in the way of", "not saved"),
    ("header without record fields", header_without_record_fields,
     "the file, the one changed here kept as name(1)", "saved"),
    ("link at a part file's name", link_at_a_part_file_name,
     "the file afresh, the link gone, its target untouched", "saved"),
    ("path through a link", path_through_a_link,
     "the rest; nothing through the link", "20 for that file, then not saved"),
]


def main():
    host, plugin = sys.argv[1], sys.argv[2]
    only = sys.argv[3:]
    for name, run, arrives, sender_told in CASES:
        if only and name not in only:
            continue
        print("--- %s: arrives %s; the sender is told %s" % (name, arrives, sender_told),
              flush=True)
        before = len(failures)
        with tempfile.TemporaryDirectory(prefix="ft-cases-") as work:
            try:
                run(context(host, plugin, work))
            except Exception as e:  # a case that raises is a failed case, the next one runs
                check(False, "%s raised %r" % (name, e))
            if len(failures) > before and os.path.exists(os.path.join(work, "receiver.out")):
                sys.stdout.write(content(os.path.join(work, "receiver.out"))
                                 .decode(errors="replace")[-3000:])
    print("%d failed" % len(failures) if failures else "all cases hold", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
