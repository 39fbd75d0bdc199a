#!/usr/bin/env python3
"""The monitoring API seen by a front-end: korvalune mines against the local
test pool with --api-bind, and Python's urllib reads /api/summary.

Checks the summary's fields against what the pool and the command line set,
the hash-rate windows moving apart across a PAUSE, the loopback default, the
token, the read-only rule, and a port already taken.

Run as: test_api.py <korvalune-binary> <source-dir>"""

import json
import os
import re
import socket
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import TIMEOUT, Pool, Watched, check, finish, wait_for  # noqa: E402

LISTENING = re.compile(r"\[api\] listening on http://([0-9.]+|\[[0-9a-f:]+\]):(\d+)/api/summary")
# A job id with both characters JSON must escape.
JOB_ID = 'k"\\7'


def start_miner(binary, pool, *api_args):
    miner = Watched([binary, "--url", "127.0.0.1:%d" % pool.port, "--worker", "w.api",
                     "--threads", "2", "--no-affinity", *api_args])
    return miner


def api_port(miner):
    m = miner.wait(LISTENING.pattern)
    return int(m.group(2)) if m else 0


def request(port, path="/api/summary", method="GET", headers=None):
    """(status, headers, body text) of one request to the API on 127.0.0.1."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                 headers=headers or {},
                                 data=b"x=1" if method in ("POST", "PUT", "PATCH") else None)
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def summary(port, headers=None):
    status, head, body = request(port, headers=headers)
    if not check(status == 200, "summary answered %d: %s" % (status, body)):
        return {}
    check(head.get("Content-Type") == "application/json", "summary type %s" % head)
    return json.loads(body)


def listening_address(port):
    """The local address of the TCP socket listening on port, as /proc shows it."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            host, hexport = local.split(":")
            if state == "0A" and int(hexport, 16) == port:
                return host
    return None


def check_fields(port, pool):
    s = wait_for(lambda: (lambda s: s if s.get("accepted", 0) > 0 else None)(summary(port)))
    if not check(s, "no accepted share in the summary"):
        return
    check(wait_for(lambda: summary(port).get("threads") == 2), "threads never 2")
    check(s["version"] == "1.1.0", "version %r" % s["version"])
    check(isinstance(s["uptime"], int) and s["uptime"] >= 0, "uptime %r" % s["uptime"])
    check(s["endpoint"] == {"host": "127.0.0.1", "port": pool.port, "tls": False,
                            "connected": True}, "endpoint %r" % s["endpoint"])
    check(s["worker"] == "w.api", "worker %r" % s["worker"])
    check(s["paused"] is False, "paused %r" % s["paused"])
    check(abs(s["difficulty"] - 0.001) < 1e-12, "difficulty %r" % s["difficulty"])
    for key in ("rejected", "stale", "duplicate", "blocks"):
        check(s[key] == 0, "%s %r" % (key, s[key]))
    check(isinstance(s["reject_reasons"], list), "reject_reasons %r" % s["reject_reasons"])

    check(pool.command({"cmd": "notify", "job_id": JOB_ID}), "pool did not send the job")
    s = wait_for(lambda: (lambda s: s if s.get("job_id") == JOB_ID else None)(summary(port)))
    check(s, "job id %r never shown" % JOB_ID)
    check(pool.command({"cmd": "difficulty", "value": 0.002}), "pool did not set difficulty")
    check(wait_for(lambda: summary(port).get("difficulty") == 0.002), "difficulty not followed")


def check_reject_reasons(port, pool):
    # Ten shares within the time-out even from a slow (sanitizer) build.
    check(pool.command({"cmd": "difficulty", "value": 0.0001}), "pool did not set difficulty")
    check(pool.command({"cmd": "set", "share_reply": "reject:23"}), "pool reply mode")
    s = wait_for(lambda: (lambda s: s if s.get("reject_reasons") else None)(summary(port)))
    if check(s, "no reject reason shown"):
        check(s["rejected"] > 0, "rejected %r" % s["rejected"])
        check(all(r == "low difficulty share" for r in s["reject_reasons"]),
              "reasons %r" % s["reject_reasons"])
        n = wait_for(lambda: len(summary(port)["reject_reasons"]) == 10, timeout=TIMEOUT)
        check(n, "the reasons did not fill to the last 10")
    check(pool.command({"cmd": "set", "share_reply": "accept"}), "pool reply mode")


def check_hash_rate_windows(port, miner):
    def rates():
        return summary(port).get("hashrate", {})
    r = wait_for(lambda: (lambda r: r if r and min(r.values()) > 0 else None)(rates()))
    if not check(r, "hash rates never above 0: %r" % rates()):
        return
    check(sorted(r) == ["10s", "15m", "60s"], "hash rate windows %r" % r)
    miner.send("PAUSE\n")
    check(wait_for(lambda: summary(port).get("paused") is True, timeout=5), "pause not shown")
    # Within the short window the rate falls to nothing; the longer ones still
    # remember the hashing before the pause.
    r = wait_for(lambda: (lambda r: r if r["10s"] == 0 else None)(rates()), timeout=20)
    if check(r, "10 s rate did not fall to 0 while paused: %r" % rates()):
        check(r["60s"] > 0 and r["15m"] > 0, "long windows forgot the hashing: %r" % r)
    miner.send("RESUME\n")
    check(wait_for(lambda: rates()["10s"] > 0, timeout=10), "10 s rate did not come back")


def check_read_only(port, headers=None):
    for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"):
        status, head, _ = request(port, method=method, headers=headers)
        check(status == 405, "%s answered %d" % (method, status))
        check(head.get("Allow") == "GET", "%s Allow header %r" % (method, head.get("Allow")))
    for path in ("/", "/api", "/api/summary/x", "/api/summaryx", "/API/SUMMARY"):
        status, _, body = request(port, path=path, headers=headers)
        check(status == 404, "%s answered %d" % (path, status))
        check(json.loads(body or "{}").get("error") == "not found", "%s body %r" % (path, body))


def check_connection_flood(port, miner):
    """Idle clients by the hundred hold a bounded number of the miner's
    descriptors, so it can still open its pool connection; once they go, the
    API answers again."""
    fd_dir = "/proc/%d/fd" % miner.proc.pid
    before = len(os.listdir(fd_dir))
    idle = []
    try:
        for _ in range(200):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            idle.append(s)
        time.sleep(0.5)
        held = len(os.listdir(fd_dir)) - before
        check(held <= 20, "%d idle clients hold %d descriptors of the miner" % (len(idle), held))
    finally:
        for s in idle:
            s.close()
    check(summary(port).get("version") == "1.1.0", "API did not answer after the flood")


def run_default_miner(binary, pool):
    # A port alone: the API must listen on loopback only.
    miner = start_miner(binary, pool, "--api-bind", "0")
    try:
        port = api_port(miner)
        if not check(port, "no listening line: " + miner.text()):
            return
        check(listening_address(port) == "0100007F",
              "API not bound to 127.0.0.1 only: %r" % listening_address(port))
        check_fields(port, pool)
        check_read_only(port)
        check_hash_rate_windows(port, miner)
        check_reject_reasons(port, pool)
        check_connection_flood(port, miner)
    finally:
        miner.stop()


def run_token_miner(binary, pool):
    miner = start_miner(binary, pool, "--api-token", "s3cret", "--api-bind", "127.0.0.1:0")
    try:
        port = api_port(miner)
        if not check(port, "no listening line: " + miner.text()):
            return
        check("s3cret" not in miner.text(), "the token was printed")
        for given in (None, "Bearer s3cre", "Bearer s3creT", "Bearer s3cret2", "s3cret",
                      "Basic czNjcmV0"):
            headers = {"Authorization": given} if given else {}
            for method in ("GET", "POST"):
                status, head, _ = request(port, method=method, headers=headers)
                check(status == 401, "%s with %r answered %d" % (method, given, status))
                check(head.get("WWW-Authenticate") == "Bearer", "no Bearer challenge")
            status, _, _ = request(port, path="/nothing", headers=headers)
            check(status == 401, "unknown path with %r answered %d" % (given, status))
        good = {"Authorization": "Bearer s3cret"}
        check(summary(port, good).get("worker") == "w.api", "summary with the token")
        check_read_only(port, good)
    finally:
        miner.stop()


def run_taken_port_miner(binary, pool):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        miner = start_miner(binary, pool, "--api-bind", "127.0.0.1:%d" % port)
        try:
            check(miner.wait(r"\[warn\] api: cannot listen on 127\.0\.0\.1 port %d" % port),
                  "no warning for a taken port: " + miner.text())
            check(miner.wait(r"^connected to 127\.0\.0\.1:%d" % pool.port),
                  "mining did not go on without the API: " + miner.text())
        finally:
            miner.stop()


def main():
    binary, source = sys.argv[1], sys.argv[2]
    pool = Pool(source, "--difficulty", "0.001")
    try:
        if not check(pool.port, "test pool did not start: " + pool.text()):
            return 1
        run_default_miner(binary, pool)
        run_token_miner(binary, pool)
        run_taken_port_miner(binary, pool)
    finally:
        pool.close()
    return finish("api")


if __name__ == "__main__":
    sys.exit(main())
