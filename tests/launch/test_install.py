#!/usr/bin/env python3
"""cmake --install puts the binary and the man page under a prefix; the man
page renders without warnings and covers every option, diagnostic, live
command, configuration key and exit status. tools/deps asks for the test
tools only with --tests, so a demo on a fresh machine installs no more than
building and mining need.

Run as: test_install.py <korvalune-binary> <source-dir>"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import build_version, check, failures, finish  # noqa: E402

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


# What only the tests, benchmarks and fuzzers use.
TEST_ONLY_PACKAGES = ["prometheus", "systemd", "libgtest-dev", "libbenchmark-dev", "clang",
                      "libclang-rt-dev"]


def packages_asked(source, *args):
    """The packages tools/deps would install on a machine that has none,
    with dpkg-query, apt-get and id played by stand-ins that only record."""
    fake = tempfile.mkdtemp(prefix="korvalune-deps-")
    try:
        record = os.path.join(fake, "asked")
        scripts = {"dpkg-query": "exit 1\n",
                   "id": "echo 0\n",
                   "apt-get": 'if [ "$1" = install ]; then shift; echo "$@" >> "%s"; fi\n'
                              % record}
        for name, body in scripts.items():
            path = os.path.join(fake, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
        r = subprocess.run([os.path.join(source, "tools", "deps")] + list(args),
                           capture_output=True, text=True, env=env, timeout=60)
        check(r.returncode == 0, "tools/deps %s failed: %s" % (args, r.stdout + r.stderr))
        if not os.path.exists(record):
            return []
        with open(record) as f:
            return f.read().split()
    finally:
        shutil.rmtree(fake, ignore_errors=True)


def check_deps(source):
    plain = packages_asked(source)
    check("libssl-dev" in plain and "cmake" in plain, "tools/deps misses build packages: %s" % plain)
    for p in TEST_ONLY_PACKAGES:
        check(p not in plain, "tools/deps installs %s, which only the tests need" % p)
    tests = packages_asked(source, "--tests")
    for p in TEST_ONLY_PACKAGES + ["libssl-dev"]:
        check(p in tests, "tools/deps --tests does not install %s" % p)


def check_examples(source, binary):
    """The man page's source holds no stray control bytes, and every address
    its examples and the README's show is one the miner takes."""
    texts = []
    for name in (os.path.join("man", "korvalune.1"), "README.md"):
        with open(os.path.join(source, name), "rb") as f:
            raw = f.read()
        bad = [b for b in raw if b < 0x20 and b not in (0x0a,)]
        check(not bad, "%s holds control bytes %s" % (name, sorted(set(bad))))
        texts.append(raw.decode("utf-8", "replace"))
    addresses = set(re.findall(r"\bt?zrl1[02-9ac-hj-np-z]+", "\n".join(texts)))
    check(addresses, "no example address found")
    for a in sorted(addresses):
        r = subprocess.run([binary, "--validate-address", a], capture_output=True, text=True,
                           timeout=30)
        check(r.returncode == 0, "the example address %s does not validate: %s" % (a, r.stdout))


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
        expected = "Korvalune v%s\n" % build_version(binary)
        check(version.stdout == expected, "installed binary: " + version.stdout)
        with open(page, "rb") as a, open(os.path.join(source, "man", "korvalune.1"), "rb") as b:
            check(a.read() == b.read(), "installed man page differs from man/korvalune.1")
        check_coverage(rendered_text(page), installed)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    check_deps(source)
    check_examples(source, binary)
    return finish("install")


if __name__ == "__main__":
    sys.exit(main())
