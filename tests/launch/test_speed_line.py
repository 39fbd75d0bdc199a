#!/usr/bin/env python3
"""The [speed] line is for a person at a terminal: with standard error on a
pseudo-terminal every [stats] line is followed by one with scaled rates and
the accepted count, and through a pipe there is none, so front-ends read
exactly the lines they always have.

Run as: test_speed_line.py <korvalune-binary> <source-dir>"""

import os
import pty
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_api import TIMEOUT, Pool, check, failures, start_miner, wait_for  # noqa: E402

RATE = r"(?:\d+\.\d\d [kMG]?H/s|n/a)"
SPEED = re.compile(r"^\[speed\] 10s (%s)  60s %s  15m n/a  accepted (\d+)/(\d+)$" % (RATE, RATE))
STATS = re.compile(r"^\[stats\] hashrate=\S+ H/s accepted=(\d+) ")
# The first two [stats] lines come 10 s apart.
STATS_WAIT = 2 * 10 + TIMEOUT


class OnTerminal:
    """korvalune with standard error on a pseudo-terminal, its lines collected."""

    def __init__(self, argv):
        leader, follower = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=follower)
        os.close(follower)
        self.leader = leader
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        pending = b""
        while True:
            try:
                data = os.read(self.leader, 4096)
            except OSError:
                return
            if not data:
                return
            pending += data
            *done, pending = pending.split(b"\n")
            with self.lock:
                self.lines += [d.rstrip(b"\r").decode(errors="replace") for d in done]

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        os.close(self.leader)


def stats_count(lines):
    return sum(1 for line in lines if STATS.match(line))


def check_terminal(term):
    check(wait_for(lambda: stats_count(term.snapshot()) >= 2 and
                   STATS.match(term.snapshot()[-1]) is None, timeout=STATS_WAIT),
          "two [stats] lines never came on the terminal: %r" % term.snapshot())
    lines = term.snapshot()
    speeds = []
    for i, line in enumerate(lines):
        stats = STATS.match(line)
        if not stats:
            continue
        following = lines[i + 1] if i + 1 < len(lines) else ""
        speed = SPEED.match(following)
        if not check(speed, "[stats] line not followed by a [speed] line: %r" % following):
            continue
        speeds.append(speed)
        accepted, answered = int(speed.group(2)), int(speed.group(3))
        check(accepted >= int(stats.group(1)) and answered >= accepted,
              "speed line counts %r after %r" % (following, line))
    # Ten seconds in, the shortest window is covered.
    if len(speeds) >= 2:
        check(speeds[1].group(1) != "n/a", "no 10 s rate on the second speed line")


def check_pipe(miner):
    check(wait_for(lambda: len(re.findall(r"^\[stats\] ", miner.text(), re.M)) >= 2,
                   timeout=STATS_WAIT),
          "two [stats] lines never came through the pipe: " + miner.text())
    check("[speed]" not in miner.text(), "a [speed] line went to a pipe: " + miner.text())


def main():
    binary, source = sys.argv[1], sys.argv[2]
    pool = Pool(source)
    term = piped = None
    try:
        if not check(pool.port, "test pool did not start: " + pool.text()):
            return 1
        term = OnTerminal([binary, "--url", "127.0.0.1:%d" % pool.port, "--worker", "w.tty",
                           "--threads", "2", "--no-affinity"])
        piped = start_miner(binary, pool)
        check_terminal(term)
        check_pipe(piped)
    finally:
        for miner in (term, piped):
            if miner:
                miner.stop()
        pool.stop()
    print("FAILED" if failures else "speed line OK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
