#!/usr/bin/env python3
"""Many pool sessions from one process, against the test pool giving every
connection its own extranonce1 and judging every share on the connection
it came on: each session subscribes and authorizes with a login of its own
and has shares accepted (a share built for another session's extranonce1
would fail); sessions open at the ramp's pace; a pool restart is met by
reconnects spread over time, not all at once; TLS sessions verify the
pool's certificate and send nothing in the clear when it does not verify;
a pool that stops reading one connection ends that session alone, which
reconnects, while the others go on; and a proxy, which the loop does not
carry, is refused with many sessions.

Difficulties come from a rate measured first, and every check waits for a
condition, so the script holds on a fast machine and under a sanitizer
alike.

Run as: test_sessions.py <korvalune-binary> <source-dir>"""

import json
import os
import re
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import (TIMEOUT, Pool, Watched, check, check_equal, difficulty_for,  # noqa: E402
                     finish, measured_rate, require, running_pool, scenario, tls_certificate,
                     wait_for)

SESSIONS = 24
ENV = dict(os.environ, KORVALUNE_TEST_RECONNECT_S="1", KORVALUNE_TEST_RETRY_S="1")


def miner(binary, port, sessions, *extra, scheme="stratum+tcp"):
    return Watched([binary, "--url", "%s://127.0.0.1:%d" % (scheme, port), "--worker", "w",
                    "--threads", "2", "--no-affinity", "--sessions", str(sessions), *extra],
                   env=ENV)


def logins(pool):
    """conn -> worker of every authorize the pool took."""
    return {e["conn"]: e["worker"] for e in pool.events("authorize", accepted=True)}


def valid_by_conn(pool):
    counts = {}
    for e in pool.events("share", valid=True):
        counts[e["conn"]] = counts.get(e["conn"], 0) + 1
    return counts


def every_session_has_shares(pool, sessions):
    """True once sessions distinct logins each have a valid share on their
    connection."""
    by_conn = valid_by_conn(pool)
    workers = {w for c, w in logins(pool).items() if by_conn.get(c)}
    return len(workers) >= sessions


def connect_times(pool):
    return sorted(e["t"] for e in pool.events("connect"))


def many_sessions(binary, source, rate):
    # Enough shares a second that every session soon has some.
    diff = difficulty_for(rate, 4 * SESSIONS)
    with running_pool(source, "--distinct-en1", "--difficulty", str(diff)) as pool:
        require(pool, "no pool")
        run = miner(binary, pool.port, SESSIONS, "--session-ramp", "20")
        try:
            require(wait_for(lambda: every_session_has_shares(pool, SESSIONS), TIMEOUT * 4),
                    "every session has an accepted share: %d of %d" %
                    (len(valid_by_conn(pool)), SESSIONS))
            check_equal("subscribes", len(pool.events("subscribe")), SESSIONS)
            check_equal("logins, one for each session", sorted(logins(pool).values()),
                        sorted("w.%d" % n for n in range(1, SESSIONS + 1)))
            check_equal("shares the pool refused", pool.events("share", valid=False), [])
            err = run.text()
            for n in (1, SESSIONS):
                check(re.search(r"^\[session %d\] connected to 127\.0\.0\.1:%d, worker=w\.%d$" %
                                (n, pool.port, n), err, re.M), "session %d says it connected" % n)
                check("[session %d] [share] accepted" % n in err, "session %d's verdicts" % n)
            # The ramp: 20 a second, a tenth of a second's worth at once.
            times = connect_times(pool)
            check(times[-1] - times[0] >= (SESSIONS - 2) / 20.0 * 0.9,
                  "the sessions opened at the ramp's pace: %.2f s" % (times[-1] - times[0]))
            require(run.wait(r"^\[stats\] .*accepted=[1-9]"), "a [stats] line sums the sessions")
        finally:
            run.stop()
        check(not re.search(r"^\[session \d+\] \[stats\]", run.text(), re.M),
              "the [stats] line is the run's, not a session's")


def restart_spreads_reconnects(binary, source, rate):
    sessions = 30
    diff = difficulty_for(rate, 2 * sessions)
    pool = Pool(source, "--distinct-en1", "--difficulty", str(diff))
    require(pool.port, "no pool")
    port = pool.port
    run = miner(binary, port, sessions, "--session-ramp", "1000")
    second = None
    try:
        require(wait_for(lambda: len(logins(pool)) == sessions), "all sessions logged in")
        pool.close()
        require(run.wait("connect failed on all configured endpoints"), "the pool is gone")
        second = Pool(source, "--port", str(port), "--distinct-en1", "--difficulty", str(diff))
        require(second.port == port, "the pool comes back on its port")
        require(wait_for(lambda: len(logins(second)) == sessions, TIMEOUT * 2),
                "every session logged in again: %d" % len(logins(second)))
        times = connect_times(second)
        # Jitter spreads the comebacks over a second and more; without it
        # they would all come within one pass of the loop.
        check(times[-1] - times[0] >= 0.3,
              "the reconnects are spread over %.3f s" % (times[-1] - times[0]))
        most_together = max(sum(1 for u in times if t <= u < t + 0.05) for t in times)
        check(most_together < sessions // 2,
              "%d of %d reconnects came within 50 ms" % (most_together, sessions))
        require(wait_for(lambda: every_session_has_shares(second, sessions), TIMEOUT * 4),
                "every session has shares after the restart")
    finally:
        run.stop()
        if second:
            second.close()
        pool.stop()


def tls_sessions(binary, source, rate):
    sessions = 8
    crt, key = tls_certificate()
    diff = difficulty_for(rate, 4 * sessions)
    with running_pool(source, "--distinct-en1", "--difficulty", str(diff), "--tls-cert", crt,
                      "--tls-key", key) as pool:
        require(pool, "no pool")
        # A certificate nothing vouches for: no session mines, none speaks in the clear.
        run = miner(binary, pool.port, sessions, scheme="stratum+ssl")
        try:
            require(run.wait("the pool's certificate did not verify"), "unverified refused")
            require(pool.wait_event("tls_error"), "the pool saw the handshake fail")
        finally:
            run.stop()
        check_equal("subscribes over an unverified connection", pool.events("subscribe"), [])
        check_equal("lines received in the clear", pool.events("bad_line"), [])
        run = miner(binary, pool.port, sessions, "--tls-ca", crt, scheme="stratum+ssl")
        try:
            require(wait_for(lambda: every_session_has_shares(pool, sessions), TIMEOUT * 4),
                    "every TLS session has an accepted share")
            check_equal("TLS logins", sorted(logins(pool).values()),
                        sorted("w.%d" % n for n in range(1, sessions + 1)))
            check(run.find(r"^\[session \d+\] tls: connection to 127\.0\.0\.1 verified OK"),
                  "the sessions say they verified")
        finally:
            run.stop()


def pool_stops_reading(binary, source, rate):
    sessions = 3
    # The sessions' shares are what fills the connection the pool no longer reads.
    diff = difficulty_for(rate, 150)
    # Jobs keep coming from the pool, so it is its not reading, not its
    # silence, that ends the session.
    with running_pool(source, "--distinct-en1", "--difficulty", str(diff), "--job-interval",
                      "0.5") as pool:
        require(pool, "no pool")
        run = miner(binary, pool.port, sessions, "--connect-timeout", "2", "--max-share-rate",
                    "0")
        try:
            require(wait_for(lambda: len(logins(pool)) == sessions), "all sessions logged in")
            stuck = min(logins(pool))
            worker = logins(pool)[stuck]
            number = int(worker.split(".")[1])
            require(pool.command({"cmd": "stop_reading", "conn": stuck}), "stop reading")
            mark = len(pool.events("share", valid=True))
            require(run.wait(r"^\[session %d\] \[warn\] the pool has taken nothing sent to it "
                             r"for 2 s; reconnecting$" % number, timeout=TIMEOUT * 4),
                    "the session whose pool stopped reading ends")
            require(wait_for(lambda: [e for e in pool.events("authorize", worker=worker)
                                      if e["conn"] != stuck]), "and logs in again")
            others = [e for e in pool.events("share", valid=True)[mark:] if e["conn"] != stuck]
            check(others, "the other sessions' shares went on meanwhile")
            check(not re.search(r"^\[session (?!%d\])\d+\] \[warn\] the pool has taken nothing"
                                % number, run.text(), re.M), "no other session ended")
        finally:
            run.stop()


WRONG_IDS = 10 ** 12  # the ids wrong shares sent on purpose count up from


def api_sessions(port):
    url = "http://127.0.0.1:%d/api/summary" % port
    with urllib.request.urlopen(url, timeout=TIMEOUT) as r:
        return [s for e in json.loads(r.read())["endpoints"] for s in e["sessions"]]


def every_session_answered_wrong(port, sessions):
    listed = api_sessions(port)
    return len(listed) == sessions and all(
        s["injected"]["unknown-job"]["rejected"] >= 2 for s in listed)


def wrong_shares_per_session(binary, source, rate):
    # Each session sends its own wrong shares, built from its own real ones,
    # on its own connection, and keeps the pool's answers to them apart from
    # its real verdicts and from every other session's.
    sessions = 3
    diff = difficulty_for(rate, 10 * sessions)
    with running_pool(source, "--distinct-en1", "--difficulty", str(diff)) as pool:
        require(pool, "no pool")
        run = miner(binary, pool.port, sessions, "--inject", "unknown-job:5", "--api-bind",
                    "127.0.0.1:0")
        try:
            api = run.wait(r"\[api\] listening on http://127.0.0.1:(\d+)/api/summary")
            require(api, "the API listens")
            port = int(api.group(1))
            require(wait_for(lambda: every_session_answered_wrong(port, sessions), TIMEOUT * 4),
                    "every session has answers to its wrong shares: %r" % api_sessions(port))
            listed = api_sessions(port)
        finally:
            run.stop()
        by_conn = {}
        for e in pool.events("share"):
            if e["id"] >= WRONG_IDS:
                check(not e["valid"], "a wrong share the pool took: %r" % e)
                by_conn[e["conn"]] = by_conn.get(e["conn"], 0) + 1
        check_equal("connections that sent wrong shares", len(by_conn), sessions)
        conn_of = {w: c for c, w in logins(pool).items()}
        for s in listed:
            k = s["injected"]["unknown-job"]
            check(k["sent"] >= k["rejected"] >= 2, "session %d's own count: %r" % (s["session"], k))
            # Its own: no more than went out on its own connection, but for
            # one still queued when the run stopped (counts shared between
            # sessions would hold the others' too).
            on_its_conn = by_conn.get(conn_of.get("w.%d" % s["session"]), 0)
            check(k["sent"] <= on_its_conn + 1, "session %d counts %d sent, its connection carried %d"
                  % (s["session"], k["sent"], on_its_conn))
            check_equal("session %d: wrong shares among its rejections" % s["session"],
                        s["rejected"], 0)


def proxy_refused(binary):
    run = subprocess.run([binary, "--url", "127.0.0.1:1", "--worker", "w", "--sessions", "2",
                          "--proxy", "socks5://127.0.0.1:1"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=TIMEOUT)
    check_equal("--proxy with --sessions: status", run.returncode, 2)
    check_equal("--proxy with --sessions: the one line", run.stderr,
                "error: --sessions 2: many sessions do not go through a proxy; give one or the "
                "other\n")


def main():
    binary, source = sys.argv[1], sys.argv[2]
    rate = measured_rate(binary, 2)
    require(rate > 0, "the benchmark gave no rate")
    scenario(many_sessions, binary, source, rate)
    scenario(restart_spreads_reconnects, binary, source, rate)
    scenario(tls_sessions, binary, source, rate)
    scenario(pool_stops_reading, binary, source, rate)
    scenario(wrong_shares_per_session, binary, source, rate)
    scenario(proxy_refused, binary)
    return finish("test_sessions")


if __name__ == "__main__":
    sys.exit(main())
