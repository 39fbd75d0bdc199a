#!/usr/bin/env python3
"""cmake --install puts the binary and the man page under a prefix; the man
page renders without warnings and covers every option, diagnostic, live
command, configuration key and exit status.

Run as: test_install.py <korvalune-binary> <source-dir>"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import check, failures, finish  # noqa: E402

DIAGNOSTICS = ["--help", "-h", "--version", "-v", "--selftest", "--engine-check",
               "--compact-test", "--diff-target", "--target-test", "--json-fuzz-file",
               "--header-test", "--nonce-test", "--address-test", "--validate-address",
               "--test-hex", "--test-dsha", "--test-hexfile", "--test-dshafile"]
# Options the usage text does not show.
UNLISTED_OPTIONS = ["--api-bind", "--api-token", "--seconds"]
LIVE_COMMANDS = ["PAUSE", "RESUME", "STOP", "RESTART", "THREADS"]
CONFIG_KEYS = ["mode", "host", "port", "host2", "port2", "wallet", "worker", "threads",
               "cpu_profile", "password", "tls", "tls2"]
URL_FORMS = ["stratum+tcp://", "stratum+ssl://", "stratum+tls://", "[::1]:3333"]
SECTIONS = ["SYNOPSIS", "OPTIONS", "POOL ENDPOINTS", "DIAGNOSTICS", "LIVE COMMANDS",
            "MONITORING API", "FILES", "EXIT STATUS"]
API_FIELDS = ["version", "uptime", "endpoint", "connected", "worker", "threads", "paused",
              "hashrate", "10s", "60s", "15m", "accepted", "rejected", "stale", "duplicate",
              "blocks", "difficulty", "job_id", "reject_reasons"]


def install(build_dir, prefix):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    r = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                       capture_output=True, text=True, env=env, timeout=120)
    check(r.returncode == 0, "cmake --install failed: " + r.stdout + r.stderr)


def rendered_text(page):
    """The page as groff renders it, checking that groff warns of nothing;
    the roff source with its escapes undone when groff is not installed."""
    if not shutil.which("groff"):
        print("groff not installed: checking the roff source only")
        with open(page) as f:
            return re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-").replace("\\e", "\\")
    warn = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", page],
                          capture_output=True, text=True, timeout=60)
    check(warn.returncode == 0 and warn.stderr == "",
          "groff warns about the man page: " + warn.stderr)
    out = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", page],
                         capture_output=True, text=True, timeout=60)
    return out.stdout


def check_coverage(text, binary):
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True,
                           timeout=30).stdout
    options = sorted(set(re.findall(r"--[a-z][a-z0-9-]*", usage)))
    check(len(options) > 10, "too few options found in the usage text: %s" % options)
    words = set(re.findall(r"[A-Za-z0-9_+:/\[\]-]+", text))
    for name in options + UNLISTED_OPTIONS + DIAGNOSTICS + LIVE_COMMANDS + CONFIG_KEYS:
        check(name in words, "the man page does not mention " + name)
    for needle in URL_FORMS + SECTIONS + API_FIELDS + ["0600", "124", "config.txt",
                                                      "/api/summary"]:
        check(needle in text, "the man page does not mention " + needle)


def main():
    binary, source = sys.argv[1], sys.argv[2]
    build_dir = os.path.dirname(os.path.abspath(binary))
    prefix = tempfile.mkdtemp(prefix="korvalune-install-")
    try:
        install(build_dir, prefix)
        installed = os.path.join(prefix, "bin", "korvalune")
        page = os.path.join(prefix, "share", "man", "man1", "korvalune.1")
        check(os.access(installed, os.X_OK), "no executable at " + installed)
        check(os.path.isfile(page), "no man page at " + page)
        if failures:
            return 1
        version = subprocess.run([installed, "--version"], capture_output=True, text=True,
                                 timeout=30)
        check(version.stdout == "Korvalune v1.1.0\n", "installed binary: " + version.stdout)
        with open(page, "rb") as a, open(os.path.join(source, "man", "korvalune.1"), "rb") as b:
            check(a.read() == b.read(), "installed man page differs from man/korvalune.1")
        check_coverage(rendered_text(page), installed)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    return finish("install")


if __name__ == "__main__":
    sys.exit(main())
