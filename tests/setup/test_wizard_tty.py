"""The setup wizard driven through a pseudo-terminal, as a person would:
started with no arguments, answered step by step, the password not echoed,
the terminal put back after the password also when Ctrl-C ends the run, and
the saved answers offered at the next start."""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

BIN = sys.argv[1]
TESTPOOL = os.path.join(sys.argv[2], "tools", "testpool.py")
TIMEOUT = 20

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = ((chk & 0x1FFFFFF) << 5) ^ v
        for i in range(5):
            if (top >> i) & 1:
                chk ^= gen[i]
    return chk


def zrl_address(hrp="zrl"):
    """Version 0 with the 20-byte program 0..19 and a Bech32 checksum."""
    data, acc, bits = [0], 0, 0
    for b in range(20):
        acc = (acc << 8) | b
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    values = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp] + data
    mod = bech32_polymod(values + [0] * 6) ^ 1
    return hrp + "1" + "".join(CHARSET[d] for d in data) + "".join(
        CHARSET[(mod >> (5 * (5 - i))) & 31] for i in range(6))


WALLET = zrl_address()


class Terminal:
    """korvalune on the slave side of a fresh pseudo-terminal."""

    def __init__(self, args, env):
        self.master, self.slave = os.openpty()
        self.proc = subprocess.Popen([BIN] + args, stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, env=env, start_new_session=True,
                                     preexec_fn=self._take_terminal)
        self.seen = b""

    def _take_terminal(self):
        import fcntl
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def expect(self, text):
        """Reads until text has appeared after what was already matched."""
        want = text.encode()
        deadline = time.time() + TIMEOUT
        while want not in self.seen:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError("timed out waiting for %r; got %r" % (text, self.seen[-600:]))
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("terminal closed waiting for %r; got %r" % (text, self.seen[-600:]))
            self.seen += chunk
        cut = self.seen.index(want) + len(want)
        before, self.seen = self.seen[:cut], self.seen[cut:]
        return before.decode(errors="replace")

    def answer(self, prompt, text):
        self.expect(prompt)
        os.write(self.master, text.encode() + b"\r")

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait(self):
        try:
            return self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("korvalune did not end")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def full_setup(env, config):
    t = Terminal([], env)
    try:
        t.expect(" Korvalune v1.1.0 - interactive setup")
        t.answer("Select mode (1-2) [1]: ", "1")
        t.answer("Select server (1-2) [1]: ", "2")
        t.answer("  Server (host:port): ", "127.0.0.1:9")
        t.answer("TLS-enabled port) [y/N]: ", "")
        t.answer("  Add a secondary/failover server? [y/N]: ", "n")
        t.answer("  Pool password (optional) [x]: ", "hunter2")
        # Echo is off: only the line end comes back, never the password.
        shown = t.expect("Step 4/8 - Wallet address")
        check("hunter2" not in shown, "password echoed: %r" % shown)
        check(t.echo_on(), "echo not restored after the password")
        t.answer("  Wallet address: ", WALLET)
        check(WALLET in t.expect("Step 5/8"), "wallet answer not echoed")
        t.answer("  Worker name [", "tty-rig")
        t.answer("Select profile (1-5) [2]: ", "1")
        t.expect("Step 7/8 - Idle-only mining and mining schedules")
        t.answer("  Test the connection now? [Y/n]: ", "n")
        summary = t.expect("Save this configuration? [Y/n]: ")
        check("  Password:    (set)" in summary and "hunter2" not in summary,
              "summary shows the password: %r" % summary)
        check("  Worker:      tty-rig" in summary, "summary worker: %r" % summary)
        os.write(t.master, b"\r")
        t.expect("Saved to " + config)
        t.answer("Start mining now? [y/N]: ", "")
        t.expect("configuration, or edit it at the path shown above.")
        check(t.wait() == 0, "declined start must end with status 0")
    finally:
        t.close()
    with open(config) as f:
        saved = f.read()
    check("password=hunter2\n" in saved and "worker=tty-rig\n" in saved, saved)
    check(os.stat(config).st_mode & 0o777 == 0o600, "config file not owner-only")


def saved_offer(env, config):
    t = Terminal([], env)
    try:
        t.expect("Found a saved configuration at %s:" % config)
        t.answer("Use this saved configuration? [Y/n]: ", "y")
        t.expect("  Worker:      tty-rig")
        t.answer("Save this configuration? [Y/n]: ", "n")
        t.answer("Start mining now? [y/N]: ", "n")
        t.expect("Exiting without starting mining.")
        check(t.wait() == 0, "declined start must end with status 0")
    finally:
        t.close()


def ctrl_c_at_password(env):
    t = Terminal([], env)
    try:
        t.answer("Use this saved configuration? [Y/n]: ", "n")
        t.answer("Select mode (1-2) [1]: ", "")
        t.answer("Select server (1-2) [1]: ", "2")
        t.answer("  Server (host:port): ", "127.0.0.1:9")
        t.answer("TLS-enabled port) [y/N]: ", "")
        t.answer("  Add a secondary/failover server? [y/N]: ", "")
        t.expect("  Pool password (optional) [x]: ")
        deadline = time.time() + TIMEOUT
        while t.echo_on() and time.time() < deadline:
            time.sleep(0.01)
        check(not t.echo_on(), "echo not turned off for the password")
        os.write(t.master, b"\x03")
        status = t.wait()
        check(status == -signal.SIGINT, "Ctrl-C should end the run by SIGINT, got %r" % status)
        check(t.echo_on(), "echo left off after Ctrl-C")
    finally:
        t.close()


class Pool:
    """The local test pool on a free loopback port, logging to a file."""

    def __init__(self, log):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, TESTPOOL, "--port", "0", "--difficulty",
                                      "0.0001", "--exit-on-eof", "--log", log],
                                     stdin=subprocess.PIPE)
        self.port = self.wait_event("listening")["port"]

    def wait_event(self, name, **fields):
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            if os.path.exists(self.log):
                with open(self.log) as f:
                    for line in f:
                        e = json.loads(line)
                        if e.get("event") == name and all(e.get(k) == v for k, v in fields.items()):
                            return e
            time.sleep(0.05)
        raise AssertionError("pool event %s %r not seen" % (name, fields))

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def mining_handover(env, root):
    """Yes to starting: mining with the wizard's worker until STOP."""
    pool = Pool(os.path.join(root, "pool.log"))
    t = Terminal([], env)
    try:
        t.answer("Use this saved configuration? [Y/n]: ", "n")
        t.answer("Select mode (1-2) [1]: ", "")
        t.answer("Select server (1-2) [1]: ", "2")
        t.answer("  Server (host:port): ", "127.0.0.1:%d" % pool.port)
        t.answer("TLS-enabled port) [y/N]: ", "")
        t.answer("  Add a secondary/failover server? [y/N]: ", "")
        t.answer("  Pool password (optional) [x]: ", "")
        t.answer("  Wallet address: ", WALLET)
        t.answer("  Worker name [", "tty-rig")
        t.answer("Select profile (1-5) [2]: ", "5")
        t.answer("  Threads [", "1")
        t.answer("  Test the connection now? [Y/n]: ", "y")
        t.expect("  SUCCESS: subscribed and authorized. The gateway accepted this worker.")
        t.answer("Save this configuration? [Y/n]: ", "n")
        t.answer("Start mining now? [y/N]: ", "y")
        pool.wait_event("authorize", worker=WALLET + ".tty-rig", accepted=True)
        pool.wait_event("share", worker=WALLET + ".tty-rig", valid=True)
        os.write(t.master, b"STOP\r")
        check(t.wait() == 0, "STOP should end the mining session with status 0")
    finally:
        t.close()
        pool.close()


def main():
    root = tempfile.mkdtemp(prefix="korvalune-tty-")
    try:
        env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "xdg"))
        os.mkdir(env["XDG_CONFIG_HOME"])
        config = os.path.join(env["XDG_CONFIG_HOME"], "korvalune", "config.txt")
        full_setup(env, config)
        saved_offer(env, config)
        ctrl_c_at_password(env)
        mining_handover(env, root)
    finally:
        shutil.rmtree(root)
    print("wizard terminal tests passed")


if __name__ == "__main__":
    main()
