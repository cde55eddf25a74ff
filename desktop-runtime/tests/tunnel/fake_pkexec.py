#!/usr/bin/python3
"""Stands in for pkexec in the tunnel client's tests: records how it was started, then tells the
test which request file it was given. It elevates nothing and starts nothing.

Configured by the test's own environment variables, which the desktop program passes on unchanged:
  KORVELANT_FAKE_PKEXEC_LOG   the record: its argv as JSON, working directory, open descriptors,
                              blocked signals and sorted environment, one item a line
  KORVELANT_FAKE_PKEXEC_FIFO  where to write the request path, one line, once the record is written
  KORVELANT_FAKE_PKEXEC_HOLD  a FIFO to read to its end before exiting, so the test can look at the
                              process while it runs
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
    with open(os.environ["KORVELANT_FAKE_PKEXEC_FIFO"], "w", encoding="utf-8") as fifo:
        fifo.write(sys.argv[-1] + "\n")
    hold = os.environ.get("KORVELANT_FAKE_PKEXEC_HOLD")
    if hold:
        with open(hold, "rb") as waiting:
            waiting.read()


if __name__ == "__main__":
    main()
