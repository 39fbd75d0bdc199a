"""The setup wizard driven through a pseudo-terminal, as a person would:
started with no arguments, answered step by step, the password not echoed,
the terminal put back after the password also when Ctrl-C ends the run, and
the saved answers offered at the next start."""
import os
import shutil
import signal
import sys
import tempfile
import termios

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Watched, build_version, finish, require, running_pool, scenario, wait_for  # noqa: E402

BIN = sys.argv[1]
SOURCE = sys.argv[2]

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


class Terminal(Watched):
    """korvalune started with no arguments on a fresh pseudo-terminal."""

    def __init__(self, env):
        super().__init__([BIN], env=env, terminal=True)

    def answer(self, prompt, text):
        self.expect(prompt)
        self.send(text + "\r")

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def status(self):
        status = self.wait_exit()
        require(status is not None, "korvalune did not end")
        return status


def full_setup(env, config):
    t = Terminal(env)
    try:
        t.expect(" Korvalune v%s - interactive setup" % build_version(BIN))
        t.answer("Select mode (1-2) [1]: ", "1")
        t.answer("Select server (1-2) [1]: ", "2")
        t.answer("  Server (host:port): ", "127.0.0.1:9")
        t.answer("TLS-enabled port) [y/N]: ", "")
        t.answer("  Add a secondary/failover server? [y/N]: ", "n")
        t.answer("  Pool password (optional) [x]: ", "hunter2")
        # Echo is off: only the line end comes back, never the password.
        shown = t.expect("Step 4/8 - Wallet address")
        require("hunter2" not in shown, "password echoed: %r" % shown)
        require(t.echo_on(), "echo not restored after the password")
        t.answer("  Wallet address: ", WALLET)
        require(WALLET in t.expect("Step 5/8"), "wallet answer not echoed")
        t.answer("  Worker name [", "tty-rig")
        t.answer("Select profile (1-5) [2]: ", "1")
        t.expect("Step 7/8 - Idle-only mining and mining schedules")
        t.answer("  Test the connection now? [Y/n]: ", "n")
        summary = t.expect("Save this configuration? [Y/n]: ")
        require("  Password:    (set)" in summary and "hunter2" not in summary,
              "summary shows the password: %r" % summary)
        require("  Worker:      tty-rig" in summary, "summary worker: %r" % summary)
        t.send("\r")
        t.expect("Saved to " + config)
        t.answer("Start mining now? [y/N]: ", "")
        t.expect("configuration, or edit it at the path shown above.")
        require(t.status() == 0, "declined start must end with status 0")
    finally:
        t.stop()
    with open(config) as f:
        saved = f.read()
    require("password=hunter2\n" in saved and "worker=tty-rig\n" in saved, saved)
    require(os.stat(config).st_mode & 0o777 == 0o600, "config file not owner-only")


def saved_offer(env, config):
    t = Terminal(env)
    try:
        t.expect("Found a saved configuration at %s:" % config)
        t.answer("Use this saved configuration? [Y/n]: ", "y")
        t.expect("  Worker:      tty-rig")
        t.answer("Save this configuration? [Y/n]: ", "n")
        t.answer("Start mining now? [y/N]: ", "n")
        t.expect("Exiting without starting mining.")
        require(t.status() == 0, "declined start must end with status 0")
    finally:
        t.stop()


def ctrl_c_at_password(env):
    t = Terminal(env)
    try:
        t.answer("Use this saved configuration? [Y/n]: ", "n")
        t.answer("Select mode (1-2) [1]: ", "")
        t.answer("Select server (1-2) [1]: ", "2")
        t.answer("  Server (host:port): ", "127.0.0.1:9")
        t.answer("TLS-enabled port) [y/N]: ", "")
        t.answer("  Add a secondary/failover server? [y/N]: ", "")
        t.expect("  Pool password (optional) [x]: ")
        require(wait_for(lambda: not t.echo_on(), period=0.01),
                "echo not turned off for the password")
        t.send("\x03")
        status = t.status()
        require(status == -signal.SIGINT, "Ctrl-C should end the run by SIGINT, got %r" % status)
        require(t.echo_on(), "echo left off after Ctrl-C")
    finally:
        t.stop()


def mining_handover(env):
    """Yes to starting: mining with the wizard's worker until STOP."""
    with running_pool(SOURCE, "--difficulty", "0.0001") as pool:
        if not pool:
            return
        t = Terminal(env)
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
            require(pool.wait_event("authorize", worker=WALLET + ".tty-rig", accepted=True),
                    "the wizard's worker was not authorized")
            require(pool.wait_event("share", worker=WALLET + ".tty-rig", valid=True),
                    "no valid share from the wizard's worker")
            t.send("STOP\r")
            require(t.status() == 0, "STOP should end the mining session with status 0")
        finally:
            t.stop()


def main():
    root = tempfile.mkdtemp(prefix="korvalune-tty-")
    try:
        env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "xdg"))
        os.mkdir(env["XDG_CONFIG_HOME"])
        config = os.path.join(env["XDG_CONFIG_HOME"], "korvalune", "config.txt")
        scenario(full_setup, env, config)
        scenario(saved_offer, env, config)
        scenario(ctrl_c_at_password, env)
        scenario(mining_handover, env)
    finally:
        shutil.rmtree(root)
    return finish("wizard terminal")


if __name__ == "__main__":
    sys.exit(main())
