#!/usr/bin/python3
"""Stands in for pkexec in the tunnel client's tests: records how it was started, then tells the
test which request file it was given. It elevates nothing and starts nothing.

Configured by the test's own environment variables, which the desktop program passes on unchanged:
  KORVELANT_FAKE_PKEXEC_LOG   the record: its argv as JSON, working directory, open descriptors,
                              blocked signals and sorted environment, one item a line
  KORVELANT_FAKE_PKEXEC_FIFO  where to write one line, "<pid> <start time> <request path>", once the
                              record is written: the test waits for the run they name to end
  KORVELANT_FAKE_PKEXEC_HOLD  a FIFO to read to its end before exiting, so the test can look at the
                              process while it runs

It never waits for a FIFO's other side, which the test may already have let go: both are opened
without waiting, and the hold before the line is written, while the test surely holds its writer.
A test that has closed it, or has no reader left, just lets this run end.
"""

import json
import os
import sys


def open_descriptors():
    listing = "/proc/self/fd"
    found = []
    for name in os.listdir(listing):
        try:
            target = os.readlink(os.path.join(listing, name))
        except OSError:
            continue  # the descriptor of the listing itself, already closed
        if target.startswith("/proc/") and target.endswith("/fd"):
            continue
        found.append(int(name))
    return sorted(found)


def blocked_signals():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("SigBlk:"):
                return line.split()[1]
    return "unknown"


def start_time():
    """Field 22 of /proc/self/stat: with the pid, it names this run and no later process."""
    with open("/proc/self/stat", "rb") as stat:
        text = stat.read()
    return int(text[text.rindex(b")") + 2 :].split()[19])


def open_without_waiting(path, flags):
    """Opens a FIFO without waiting for its other side, then makes reads and writes block. A reader
    with no writer left reads the end at once; a writer with no reader fails here (ENXIO)."""
    descriptor = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC)
    os.set_blocking(descriptor, True)
    return descriptor


def main():
    descriptors = open_descriptors()
    record = [
        "argv=" + json.dumps(sys.argv),
        "cwd=" + os.getcwd(),
        "fds=" + ",".join(str(fd) for fd in descriptors),
        "sigblk=" + blocked_signals(),
    ]
    record += ["env=" + key + "=" + value for key, value in sorted(os.environ.items())]
    log = os.environ["KORVELANT_FAKE_PKEXEC_LOG"]
    with open(log + ".tmp", "w", encoding="utf-8") as out:
        out.write("\n".join(record) + "\n")
    os.rename(log + ".tmp", log)
    hold = os.environ.get("KORVELANT_FAKE_PKEXEC_HOLD")
    held = open_without_waiting(hold, os.O_RDONLY) if hold else None
    launched = open_without_waiting(os.environ["KORVELANT_FAKE_PKEXEC_FIFO"], os.O_WRONLY)
    with open(launched, "w", encoding="utf-8") as fifo:
        fifo.write(f"{os.getpid()} {start_time()} {sys.argv[-1]}\n")
    if held is not None:
        with open(held, "rb") as waiting:
            waiting.read()


if __name__ == "__main__":
    main()
