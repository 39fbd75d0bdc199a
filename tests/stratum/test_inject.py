#!/usr/bin/env python3
"""Wrong shares sent on purpose (--inject), against the test pool playing
each real server: every kind reaches the pool and gets that server's answer
to it, the summary counts those answers per kind and never among the real
shares, the share rate cap bounds what goes on the wire, a goal counts only
real shares, and bad values stop the start.

Every difficulty comes from a rate measured first.

Run as: test_inject.py <korvalune-binary> <source-dir>"""

import json
import os
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import (TIMEOUT, Watched, check, check_equal, difficulty_for, finish,  # noqa: E402
                     measured_rate, require, running_pool, scenario, wait_for)

KINDS = ["stale", "duplicate", "low-difficulty", "bad-ntime", "bad-version", "unknown-job",
         "bad-extranonce2"]
HASH_MISSES = {"H-not-zero", "high-hash"}
# Ids of wrong shares start here, far above the real ones'.
WRONG_IDS = 10 ** 12
# Kinds built on the current job: one made just as the pool voids its job
# is stale when it arrives, and answered as such.
ON_A_JOB = set(KINDS) - {"unknown-job"}

# The datum play refuses, before any other check, a hash whose top bits are
# not this many zeros: its real shares must all pass, so its difficulty is
# never below 2^-DATUM_ZERO_BITS, however slow the build is.
DATUM_ZERO_BITS = 16

# (play, its options, the answers each kind may get). The generic pool
# grants no version rolling and ignores a sixth parameter it never granted,
# so its bad-version share is the real one again; it checks no ntime, so a
# changed ntime is judged by its hash. The datum play's own hash check
# comes before its ntime check.
PLAYS = [
    ("generic", ["--keep-jobs", "1"], {
        "stale": {"stale or unknown job"}, "duplicate": {"duplicate share"},
        "low-difficulty": {"low difficulty share"}, "bad-ntime": {"low difficulty share"},
        "bad-version": {"duplicate share"}, "unknown-job": {"stale or unknown job"},
        "bad-extranonce2": {"bad field length"}}),
    ("ckpool", [], {
        "stale": {"Stale"}, "duplicate": {"Duplicate"}, "low-difficulty": {"Above target"},
        "bad-ntime": {"Ntime out of range"}, "bad-version": {"Invalid version mask"},
        "unknown-job": {"Invalid JobID"}, "bad-extranonce2": {"Above target"}}),
    ("public-pool", [], {
        "stale": {"Job not found"}, "duplicate": {"Duplicate share"},
        "low-difficulty": {"Difficulty too low"}, "bad-ntime": {"Difficulty too low"},
        "bad-version": {"Difficulty too low"}, "unknown-job": {"Job not found"},
        "bad-extranonce2": {"Difficulty too low"}}),
    ("datum", ["--hash-zero-bits", str(DATUM_ZERO_BITS)], {
        "stale": {"stale-prevblk"}, "duplicate": {"duplicate"}, "low-difficulty": HASH_MISSES,
        "bad-ntime": HASH_MISSES, "bad-version": {"bad-version"},
        "unknown-job": {"unknown-work"}, "bad-extranonce2": {"unknown-work"}}),
]


def inject_all(rate):
    return [a for k in KINDS for a in ("--inject", "%s:%g" % (k, rate))]


def miner_argv(binary, pool, worker, *extra):
    return [binary, "--url", "127.0.0.1:%d" % pool.port, "--worker", worker, "--no-affinity",
            "--threads", "2", *extra]


def session_of(path):
    with open(path) as f:
        return json.load(f)["endpoints"][0]["sessions"][0]


def shares(pool, worker):
    return pool.events("share", worker=worker)


def wrong_shares(pool, worker):
    return [s for s in shares(pool, worker) if s["id"] >= WRONG_IDS]


def api_injected(port):
    """The injected figures /api/summary shows now."""
    url = "http://127.0.0.1:%d/api/summary" % port
    with urllib.request.urlopen(url, timeout=TIMEOUT) as r:
        return json.loads(r.read())["endpoints"][0]["sessions"][0]["injected"]


def every_kind_answered(port):
    """True once the miner has had an answer to a stale share and two to
    every other kind."""
    injected = api_injected(port)
    return all(injected[k]["accepted"] + injected[k]["rejected"] >= (1 if k == "stale" else 2)
               for k in KINDS)


def play_answers_each_kind(binary, source, difficulty, play, options, expected):
    with running_pool(source, "--play", play, "--difficulty", str(difficulty),
                      "--job-interval", "0", *options) as pool:
        require(pool, "no pool")
        worker = "w.inject"
        path = os.path.join(tempfile.mkdtemp(), "s.json")
        miner = Watched(miner_argv(binary, pool, worker, "--summary-json", path,
                                   "--api-bind", "127.0.0.1:0", *inject_all(3)))
        try:
            require(miner.wait(r"^\[info\] sending wrong shares on purpose beside the real "
                               r"ones: stale 3/s, duplicate 3/s"), "no plan line: " + miner.text())
            api = miner.wait(r"\[api\] listening on http://127.0.0.1:(\d+)/api/summary")
            require(api, "no API: " + miner.text())
            port = int(api.group(1))
            require(wait_for(lambda: len(pool.events("share", worker=worker, valid=True)) >= 3),
                    "%s: no real shares: %s" % (play, miner.text()[-2000:]))
            # New blocks, until a share kept from an older one has come back.
            end = time.monotonic() + TIMEOUT
            while not every_kind_answered(port) and time.monotonic() < end:
                pool.command({"cmd": "notify", "clean": True})
                wait_for(lambda: every_kind_answered(port), timeout=1)
            check(every_kind_answered(port), "%s: not every kind was answered: %r"
                  % (play, api_injected(port)))
            miner.send("STOP\n")
            check_equal("%s: status after STOP" % play, miner.wait_exit(), 0)
        finally:
            miner.stop()
        s = session_of(path)
        injected = s["injected"]
        check_equal("%s: kinds in the summary" % play, sorted(injected), sorted(KINDS))
        stale = expected["stale"]
        for kind in KINDS:
            k = injected[kind]
            allowed = expected[kind] | (stale if kind in ON_A_JOB else set())
            print("%s %s: sent %d, answers %s" % (play, kind, k["sent"], [
                (a["reason"], a["count"]) for a in k["answers"]]), flush=True)
            check(k["sent"] >= 1, "%s: no %s share sent: %r" % (play, kind, k))
            check_equal("%s %s: answered" % (play, kind),
                        k["accepted"] + k["rejected"] + k["unanswered"] + k["awaiting"],
                        k["sent"])
            check(k["awaiting"] <= 2, "%s %s: answers missing: %r" % (play, kind, k))
            check(expected[kind] & {a["reason"] for a in k["answers"]},
                  "%s %s: no %r among %r" % (play, kind, expected[kind], k["answers"]))
            check({a["reason"] for a in k["answers"]} <= allowed,
                  "%s %s: answers %r, expected %r" % (play, kind, k["answers"], allowed))
        # The pool's tally against the miner's: wrong shares are counted apart.
        wrong = wrong_shares(pool, worker)
        real = [e for e in shares(pool, worker) if e["id"] < WRONG_IDS]
        check_equal("%s: wrong shares the pool judged" % play, len(wrong),
                    sum(injected[k]["sent"] for k in KINDS))
        check_equal("%s: wrong shares the pool took" % play,
                    len([e for e in wrong if e["valid"]]),
                    sum(injected[k]["accepted"] for k in KINDS))
        answered = s["accepted"] + s["stale"] + s["duplicate"] + s["rejected"]
        # A real share or two may be on its way when STOP comes.
        check(answered <= len(real) <= answered + 2,
              "%s: the pool judged %d real shares, the miner counted %d answers"
              % (play, len(real), answered))
        check(s["accepted"] <= len([e for e in real if e["valid"]]) <= s["accepted"] + 2,
              "%s: real shares accepted: %d, valid at the pool %d"
              % (play, s["accepted"], len([e for e in real if e["valid"]])))
        check_equal("%s: real shares rejected" % play, s["rejected"], 0)
        check_equal("%s: folded real rejections" % play,
                    sum(s["rejected_by_reason"].values()), 0)


def cap_bounds_the_wire(binary, source, difficulty):
    with running_pool(source, "--difficulty", str(difficulty), "--quiet-lines") as pool:
        require(pool, "no pool")
        path = os.path.join(tempfile.mkdtemp(), "c.json")
        proc = Watched(miner_argv(binary, pool, "w.cap", "--max-share-rate", "4", "--time-limit",
                                  "4", "--summary-json", path, "--inject", "unknown-job:20",
                                  "--inject", "bad-ntime:20"))
        try:
            check_equal("status", proc.wait_exit(TIMEOUT * 2), 0)
        finally:
            proc.stop()
        gone = pool.wait_event("disconnect")
        require(gone, "the miner did not hang up")
        with open(path) as f:
            seconds = json.load(f)["seconds"]
        s = session_of(path)
        sent = s["injected"]["unknown-job"]["sent"] + s["injected"]["bad-ntime"]["sent"]
        # A second's worth at once, then the rate.
        check(gone["shares"] <= 4 * seconds + 4 + 1,
              "%d submissions in %.1f s under a cap of 4/s" % (gone["shares"], seconds))
        check(sent >= 1, "no wrong share went under the cap: %r" % s["injected"])


def goal_counts_real_shares(binary, source, difficulty):
    with running_pool(source, "--difficulty", str(difficulty)) as pool:
        require(pool, "no pool")
        path = os.path.join(tempfile.mkdtemp(), "g.json")
        proc = Watched(miner_argv(binary, pool, "w.goal", "--stop-after-shares", "3",
                                  "--summary-json", path, "--inject", "duplicate:20",
                                  "--inject", "low-difficulty:20"))
        try:
            check_equal("status after the goal", proc.wait_exit(TIMEOUT * 2), 0)
        finally:
            proc.stop()
        s = session_of(path)
        check_equal("accepted in the summary", s["accepted"], 3)
        check_equal("valid shares the pool saw",
                    len(pool.events("share", worker="w.goal", valid=True)), 3)
        check_equal("lost", s["lost"], 0)


BAD_VALUES = [["--inject", "bogus:1"], ["--inject", "stale:0"], ["--inject", "stale:-1"],
              ["--inject", "stale:5X"], ["--inject", "stale"], ["--inject", ":2"]]
ADDRESS = "tzrl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5uadtr6"


def bad_values_stop_the_start(binary, source):
    with running_pool(source) as pool:
        require(pool, "no pool")
        node = ["--url", "http://127.0.0.1:%d" % pool.port, "--coinbase-addr", ADDRESS,
                "-O", "u:p", "--inject", "duplicate:1"]
        cases = [miner_argv(binary, pool, "w.bad", *v) for v in BAD_VALUES] + [[binary, *node]]
        for argv in cases:
            proc = Watched(argv)
            try:
                status = proc.wait_exit()
            finally:
                proc.stop()
            lines = [l for l in proc.text().splitlines() if not l.startswith("[warn] worker")]
            check_equal("status of %s" % argv[1:], status, 2)
            check(len(lines) == 1 and lines[0].startswith("error: --inject"),
                  "%s: not one error line: %r" % (argv[1:], proc.text()))
        check_equal("pool connections", len(pool.events("connect")), 0)


def main():
    binary, source = sys.argv[1], sys.argv[2]
    rate = measured_rate(binary, 2)
    require(rate > 0, "no measured rate")
    for play, options, expected in PLAYS:
        difficulty = difficulty_for(rate, 5)
        if play == "datum":
            difficulty = max(difficulty, 2.0 ** -DATUM_ZERO_BITS)
        scenario(play_answers_each_kind, binary, source, difficulty, play, options, expected)
    scenario(cap_bounds_the_wire, binary, source, difficulty_for(rate, 20))
    scenario(goal_counts_real_shares, binary, source, difficulty_for(rate, 20))
    scenario(bad_values_stop_the_start, binary, source)
    return finish("injected shares")


if __name__ == "__main__":
    sys.exit(main())
