"""What the tests/**/test_*.py scripts share: checks that collect failures,
waiting for a condition, a child process whose output is watched as it
arrives (through pipes or a pseudo-terminal), and the local test pool
(tools/testpool.py) read through its event lines.

A script puts this folder on its path and imports it:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "support"))
    import harness

Nothing here sleeps for a fixed time: every wait is for a condition, with a
generous time-out, so a slow machine or a sanitizer build only takes longer."""

import codecs
import contextlib
import fcntl
import json
import os
import re
import subprocess
import sys
import tempfile
import termios
import threading
import time

TIMEOUT = 30
# Failures printed as they happen; the rest are only counted.
SHOWN_FAILURES = 40

failures = []


def check(ok, what):
    """Records what as a failure unless ok; gives ok back."""
    if not ok:
        failures.append(what)
        if len(failures) <= SHOWN_FAILURES:
            print("FAIL:", what, flush=True)
    return ok


def check_equal(what, got, expected):
    return check(got == expected, "%s:\n  got      %r\n  expected %r" % (what, got, expected))


class Failed(Exception):
    """A required check failed: the scenario it belongs to cannot go on."""


def require(ok, what):
    """As check, but ends the current scenario (see scenario) when ok is false."""
    if not check(ok, what):
        raise Failed(what)
    return ok


def scenario(fn, *args):
    """Runs fn(*args); a failed require ends it, and the script goes on."""
    try:
        fn(*args)
    except Failed:
        pass


def finish(name):
    """The script's exit status, after a last line saying how it went."""
    if len(failures) > SHOWN_FAILURES:
        print("... and %d more failures" % (len(failures) - SHOWN_FAILURES))
    print("%s: %s" % (name, "FAILED" if failures else "OK"), flush=True)
    return 1 if failures else 0


def build_version(binary):
    """The version the build of binary carries: the one CMake wrote into
    generated/version.h of the build folder, beside the binary."""
    path = os.path.join(os.path.dirname(os.path.abspath(binary)), "generated", "version.h")
    with open(path) as header:
        return re.search(r'#define KORVALUNE_VERSION "([^"]*)"', header.read()).group(1)


def measured_rate(binary, threads):
    """Hashes a second of the binary's benchmark on that many workers,
    measured now, under whatever load the machine carries; 0 without a
    result line."""
    run = subprocess.run([binary, "--benchmark", "--threads", str(threads), "--seconds", "2",
                          "--no-affinity"], capture_output=True, text=True, timeout=120)
    found = re.search(r" hashrate=([0-9.]+) H/s", run.stdout)
    return float(found.group(1)) if run.returncode == 0 and found else 0.0


def difficulty_for(rate, shares_per_s):
    """The share difficulty at which rate hashes a second find shares_per_s
    shares a second on average: a hash meets difficulty D with probability
    0xffff / (2^48 * D)."""
    return float("%.6g" % (rate * 0xffff / (2.0 ** 48 * shares_per_s)))


def tls_certificate():
    """(certificate, key) files of a fresh self-signed certificate for
    127.0.0.1, made now with openssl; a failed require when it cannot be."""
    tmp = tempfile.mkdtemp()
    crt, key = os.path.join(tmp, "s.crt"), os.path.join(tmp, "s.key")
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", crt,
                           "-days", "2", "-subj", "/CN=localhost", "-addext",
                           "subjectAltName=IP:127.0.0.1"], capture_output=True)
    require(made.returncode == 0, "tls: certificate: %r" % made.stderr)
    return crt, key


def wait_for(fn, timeout=TIMEOUT, period=0.05):
    """The first true value fn() gives within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() >= end:
            return value or None
        time.sleep(period)


class Watched:
    """A child process whose output is collected by a thread per stream as it
    arrives, so that a test waits for text without ever blocking on a read.

    With pipes the streams are "out" and "err"; with terminal=True the child
    runs on a fresh pseudo-terminal (its controlling terminal, in a session
    of its own) and everything it writes is the one stream "tty"."""

    def __init__(self, argv, env=None, terminal=False):
        self.texts = {}
        self.drains = []
        self.cursor = 0  # how far expect() has read the terminal
        self.lock = threading.Condition()
        self.master = self.slave = None
        if terminal:
            self.master, self.slave = os.openpty()
            self.proc = subprocess.Popen(argv, stdin=self.slave, stdout=self.slave,
                                         stderr=self.slave, env=env, start_new_session=True,
                                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            self._watch("tty", self.master)
        else:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=env)
            self._watch("out", self.proc.stdout.fileno())
            self._watch("err", self.proc.stderr.fileno())

    def _watch(self, name, fd):
        self.texts[name] = ""
        drain = threading.Thread(target=self._drain, args=(name, fd), daemon=True)
        drain.start()
        self.drains.append(drain)

    def _drain(self, name, fd):
        # A character may come split over two reads.
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a terminal whose last writer has gone
                chunk = b""
            with self.lock:
                self.texts[name] += decoder.decode(chunk, final=not chunk)
                self.lock.notify_all()
            if not chunk:
                return

    def text(self, stream="err"):
        with self.lock:
            return self.texts[stream]

    def find(self, pattern, stream="err"):
        """The first match of the regular expression so far (^ and $ match at
        every line)."""
        return re.search(pattern, self.text(stream), re.M)

    def wait(self, pattern, stream="err", timeout=TIMEOUT):
        return wait_for(lambda: self.find(pattern, stream), timeout)

    def expect(self, text, stream="tty", timeout=TIMEOUT):
        """Waits for text after what earlier calls matched and moves past it;
        the output up to its end, or None (and a failed require) when it does
        not come."""
        end = time.monotonic() + timeout
        with self.lock:
            while text not in self.texts[stream][self.cursor:]:
                left = end - time.monotonic()
                if left <= 0:
                    require(False, "timed out waiting for %r; got %r"
                            % (text, self.texts[stream][self.cursor:][-600:]))
                self.lock.wait(left)
            cut = self.texts[stream].index(text, self.cursor) + len(text)
            before, self.cursor = self.texts[stream][self.cursor:cut], cut
        return before

    def send(self, text):
        if self.master is not None:
            os.write(self.master, text.encode())
            return
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait_exit(self, timeout=TIMEOUT):
        """The exit status (negative: the signal that ended it), or None when
        it has not ended within timeout. Once it has ended, its pipes are read
        to their end, so that its last lines are in text() (on a busy machine
        the drains lagged behind the exit); a terminal stays open to the test,
        so its stream is not waited for."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        if self.master is None:
            for drain in self.drains:
                drain.join(TIMEOUT)
        return status

    def stop(self):
        """Kills the child if it still runs and releases what it held."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(TIMEOUT)
        if self.slave is not None:
            # With the last writer gone the terminal's reader ends; only then
            # is its descriptor closed, so that it never reads a reused one.
            os.close(self.slave)
            for drain in self.drains:
                drain.join(TIMEOUT)
            os.close(self.master)
            self.master = self.slave = None


@contextlib.contextmanager
def running_pool(source, *options):
    """The test pool with options for a with block, closed at its end; None
    in its place, after a failure line, when it did not start."""
    pool = Pool(source, *options)
    try:
        yield pool if check(pool.port, "test pool did not start: " + pool.text()) else None
    finally:
        pool.close()


class Pool(Watched):
    """tools/testpool.py on a free loopback port, with the given options; it
    ends by itself when its standard input closes (see close)."""

    def __init__(self, source, *options):
        super().__init__([sys.executable, os.path.join(source, "tools", "testpool.py"),
                          "--port", "0", "--exit-on-eof", *options])
        listening = self.wait_event("listening")
        self.port = listening["port"] if listening else 0
        self.commands = 0

    def events(self, name, **fields):
        """Every event of that name whose fields have the given values so far."""
        found = []
        for line in self.text("out").splitlines():
            try:
                e = json.loads(line)
            except ValueError:  # a line still being written
                continue
            if e.get("event") == name and all(e.get(k) == v for k, v in fields.items()):
                found.append(e)
        return found

    def wait_event(self, name, timeout=TIMEOUT, **fields):
        """The first such event, waiting for it up to timeout; None if none came."""
        found = wait_for(lambda: self.events(name, **fields), timeout)
        return found[0] if found else None

    def command(self, obj):
        """Sends one control command; true once the pool has carried it out."""
        self.send(json.dumps(obj) + "\n")
        self.commands += 1
        return self.wait_event("cmd", n=self.commands) is not None

    def close(self):
        self.close_input()
        self.wait_exit()
        self.stop()
