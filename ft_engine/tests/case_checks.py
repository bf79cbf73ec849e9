"""What the receiving side's case scripts share: checks that print and count
their failures, and the listing of a folder as it settles."""

import os
import time

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)


def listing(folder):
    out = []
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(out)


def settled(folder, expected, seconds=20):
    """The folder's listing once it is `expected`, or when time is up: a
    transfer moves its files into place, and removes its receive folder, just
    after it notifies the sender."""
    deadline = time.monotonic() + seconds
    while listing(folder) != expected and time.monotonic() < deadline:
        time.sleep(0.05)
    return listing(folder)
