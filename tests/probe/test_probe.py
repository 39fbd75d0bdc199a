#!/usr/bin/env python3
"""korvalune --probe against the test pool playing each real server and a
configuration unlike any of them: every field of the report is what the play
does on the wire; the bounds of connections, shares and time hold; STOP,
Ctrl-C and a server that hangs up at every step end it cleanly; a server that
cannot be reached or never answers the subscribe gets status 1 with the
reason; and a probe over TLS to a real openssl s_server.

Run as: test_probe.py <korvalune-binary> <source-dir>"""

import json
import os
import signal
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import (Pool, Watched, check, check_equal,  # noqa: E402
                     difficulty_for, finish, measured_rate, require, running_pool, scenario,
                     tls_certificate, wait_for)

BINARY, SOURCE = sys.argv[1], sys.argv[2]
# Every unanswered step waits one second.
ENV = dict(os.environ, KORVALUNE_TEST_PROBE_STEP_S="1")
FIELDS = ["subscribe", "extranonce1_bytes", "extranonce2_bytes", "subscription_ids",
          "before_authorize", "authorize", "difficulty", "difficulty_changes",
          "version_rolling", "suggest_difficulty", "extranonce_subscribe", "unknown_method",
          "jobs", "rejects"]
SHARE_KINDS = ["random_nonce", "unknown_job", "ntime_future", "extranonce2_length", "valid",
               "duplicate", "five_params"]
# The fields of the --json object around the report's.
JSON_KEYS = ["url", "version", "error"] + FIELDS + ["duration_s"]
SILENT, HANGUP = {"answer": "silent"}, {"answer": "hangup"}
TRUE = {"answer": "result", "result": True}
EARLY = ["mining.set_difficulty", "mining.notify"]


def error(*e):
    return {"answer": "error", "error": list(e)}


def reason(text):
    return {"answer": "reject-reason", "reject-reason": text}


def rolling(answer, mask=None, announced=False):
    return {"answer": answer, "mask": mask, "set_version_mask": announced}


def job(job_id_length, nbits="207fffff"):
    return {"clean": True, "version": "20000000", "nbits": nbits, "zero_padded": True,
            "job_id_length": job_id_length, "merkle_branches": 3, "interval_s": None}


def rejects(*answers):
    return dict(zip(SHARE_KINDS, answers))


def no_share(difficulty):
    """A mined share's field when none was found within a step (1 s here)."""
    return {"answer": "no_share", "difficulty": difficulty, "within_s": 1}


def low_suggestion(value):
    """The suggestion is a low difficulty, from the rate measured."""
    return value["answer"] == "set_difficulty" and 0 < value["difficulty"] < 1


def one_of(*answers):
    return lambda value: value in answers


# Each server's answers to the shares the probe mines at a difficulty a CPU
# meets in time: ckpool and the gateway never go below 1 (the gateway's 32
# zero bits are lowered as in the mining tests), so on them these fields say
# no share was found; given a lower one, each check answers for itself.
CKPOOL_MINED = [reason("Invalid JobID"), reason("Ntime out of range"),
                # cut to its 8 bytes, the extranonce2 gives another hash
                reason("Above target"), TRUE, reason("Duplicate"), TRUE]
DATUM_MINED = [error(20, "unknown-work", None), error(20, "time-too-new", None),
               error(20, "unknown-work", None), TRUE, error(22, "duplicate", None),
               error(23, "bad-version", None)]


# A difficulty at which one thread of this build, on this machine as loaded
# now, finds a share in a small part of a step: a fixed one left a sanitized
# build on a busy machine without shares.
LOW = difficulty_for(measured_rate(BINARY, 1), 50)

# What ckpool and the gateway do, field by field, at their own difficulty of 1.
CKPOOL = {
    "extranonce1_bytes": 4, "extranonce2_bytes": 8,
    "subscription_ids": [["mining.notify", "6b2a118a"]],
    "before_authorize": EARLY, "authorize": TRUE, "difficulty": 1,
    "difficulty_changes": [],
    # mining.configure is answered even before the subscribe; any other
    # first request drops the connection.
    "version_rolling": rolling("granted", "1fffe000"),
    # Below 1 is ignored; unknown methods get no answer.
    "suggest_difficulty": SILENT, "extranonce_subscribe": SILENT, "unknown_method": SILENT,
    "jobs": job(16),
    "rejects": rejects(reason("Above target"), *[no_share(1)] * 6)}
DATUM = {
    "extranonce1_bytes": 4, "extranonce2_bytes": 8,
    "subscription_ids": [["mining.notify", "b00cf00d1"], ["mining.set_difficulty", "b00cf00d2"]],
    "before_authorize": EARLY, "authorize": TRUE, "difficulty": 1,
    "difficulty_changes": [],
    "version_rolling": rolling("granted", "1fffe000", True),
    "suggest_difficulty": error(-3, "Method not found", None),
    "extranonce_subscribe": error(-3, "Method not found", None),
    "unknown_method": error(-3, "Method not found", None),
    "jobs": job(16),
    "rejects": rejects(error(23, "H-not-zero", None), *[no_share(1)] * 6)}

# What each play does, field by field (the job's ntime is the one it sent).
PLAYS = [
    ("ckpool", ["--play", "ckpool"], CKPOOL),
    # A submit without the rolled bits is judged by its hash.
    ("ckpool_low", ["--play", "ckpool", "--difficulty", repr(LOW)],
     dict(CKPOOL, difficulty=LOW, rejects=rejects(reason("Above target"), *CKPOOL_MINED))),
    ("public-pool", ["--play", "public-pool"], {
        "extranonce1_bytes": 4, "extranonce2_bytes": 4,
        "subscription_ids": [["mining.notify", "b9d216ce"]],
        "before_authorize": [], "authorize": TRUE, "difficulty": 16384,
        "difficulty_changes": lambda changes: len(changes) == 1 and 0 < changes[0] < 1,
        "version_rolling": rolling("granted", "1fffe000"),
        "suggest_difficulty": low_suggestion,
        "extranonce_subscribe": SILENT, "unknown_method": SILENT,
        "jobs": job(1),
        # Judged by the hash alone, whatever the ntime, extranonce2 length or
        # rolled bits.
        "rejects": rejects(error(23, "Difficulty too low", ""), error(21, "Job not found", ""),
                           TRUE, TRUE, TRUE, error(22, "Duplicate share", ""), TRUE)}),
    ("datum", ["--play", "datum"], DATUM),
    # A random hash has its 8 zero bits once in 256 times.
    ("datum_low", ["--play", "datum", "--difficulty", repr(LOW), "--hash-zero-bits", "8"],
     dict(DATUM, difficulty=LOW,
          rejects=lambda r: r == rejects(r["random_nonce"], *DATUM_MINED) and
          r["random_nonce"] in (error(23, "H-not-zero", None), error(23, "high-hash", None)))),
    # Odd extranonce sizes, a fractional difficulty, shares never answered,
    # a hang-up on every method it does not know.
    ("unlike_any", ["--en1", "6351117f64", "--en2-size", "3", "--difficulty", "0.001",
                    "--share-reply", "none", "--suggest-reply", "none", "--hang-up", "unknown"], {
        "extranonce1_bytes": 5, "extranonce2_bytes": 3,
        "subscription_ids": [["mining.set_difficulty", "1"], ["mining.notify", "1"]],
        "before_authorize": [], "authorize": TRUE, "difficulty": 0.001,
        "difficulty_changes": lambda changes: len(changes) == 1 and 0 < changes[0] < 1,
        "version_rolling": rolling("hangup"),
        "suggest_difficulty": low_suggestion,
        "extranonce_subscribe": HANGUP, "unknown_method": HANGUP,
        "jobs": job(1, "1d00ffff"),
        "rejects": rejects(*[SILENT] * 6, None)}),
]


def probe(port, *options, env=ENV):
    return Watched([BINARY, "--probe", "127.0.0.1:%d" % port, "--worker", "w.probe",
                    *options], env=env)


def report_of(run, what):
    """The --json report of a finished probe, checked to have every field."""
    status = run.wait_exit()
    require(status == 0, "%s: exit status %r; %s" % (what, status, run.text("err")))
    lines = run.text("out").splitlines()
    require(len(lines) == 1, "%s: one JSON line, got %r" % (what, lines))
    report = json.loads(lines[0])
    check_equal(what + ": fields", list(report), JSON_KEYS)
    check_equal(what + ": error", report["error"], None)
    check("127.0.0.1:" in report["url"] and report["version"] and
          report["duration_s"] > 0, "%s: url, version, duration %r" % (what, report))
    return report


def target_of(difficulty):
    return int((0xFFFF << 208) / difficulty)


def first_notify(pool, conn):
    for e in pool.events("sent", conn=conn):
        line = json.loads(e["line"])
        if line.get("method") == "mining.notify":
            return line["params"]
    return None


def check_bounds(pool, what):
    connects = len(pool.events("connect"))
    shares = len(pool.events("share"))
    check(1 <= connects <= 5, "%s: %d connections" % (what, connects))
    check(shares <= 10, "%s: %d shares" % (what, shares))


def check_rejects_mirror_replies(pool, report, what):
    """Each share's report entry is the pool's reply to it (its ids count up
    from 100 in the order of SHARE_KINDS, skipping the ones not sent); a mined
    share's hash meets the difficulty."""
    sent = [k for k in SHARE_KINDS if report["rejects"][k] not in (None, HANGUP)
            and report["rejects"][k].get("answer") != "no_share"]
    for e in pool.events("share"):
        reply = e["reply"]
        kind = sent[reply["id"] - 100]
        # A server that cuts the longer extranonce2 hashes another coinbase.
        if kind not in ("random_nonce", "extranonce2_length") and e["hash"] is not None:
            in_force = (report["difficulty_changes"][-1:] or [report["difficulty"]])[0]
            check(int(e["hash"], 16) <= target_of(in_force),
                  "%s: %s is a real share: %s" % (what, kind, e["hash"]))
        if pool.args_share_reply_none:
            expected = SILENT
        elif reply.get("error") is not None:
            expected = error(*reply["error"])
        elif "reject-reason" in reply:
            expected = reason(reply["reject-reason"])
        else:
            expected = {"answer": "result", "result": reply.get("result")}
        check_equal("%s: %s mirrors the pool's reply" % (what, kind), report["rejects"][kind],
                    expected)


def play_case(name, options, expected):
    pool = Pool(SOURCE, *options)
    pool.args_share_reply_none = "none" in options
    try:
        report = report_of(probe(pool.port, "--json"), name)
        params = first_notify(pool, 1)
        require(params is not None, name + ": a job on the first connection")
        want = dict(expected, subscribe=True)
        want["jobs"] = dict(expected["jobs"], ntime=params[7])
        for field in FIELDS:
            if callable(want[field]):
                check(want[field](report[field]), "%s: %s: %r" % (name, field, report[field]))
            else:
                check_equal("%s: %s" % (name, field), report[field], want[field])
        check_rejects_mirror_replies(pool, report, name)
        check_bounds(pool, name)
    finally:
        pool.close()


def text_form():
    """The text report: one "field: value" line per field, values as in JSON."""
    pool = Pool(SOURCE, "--play", "datum")
    try:
        run = probe(pool.port)
        check_equal("text: exit status", run.wait_exit(), 0)
        lines = run.text("out").splitlines()
        check_equal("text: fields", [line.split(": ", 1)[0] for line in lines], FIELDS)
        values = dict(line.split(": ", 1) for line in lines)
        check_equal("text: version_rolling", json.loads(values["version_rolling"]),
                    rolling("granted", "1fffe000", True))
        check_equal("text: before_authorize", json.loads(values["before_authorize"]), EARLY)
    finally:
        pool.close()


def lists_are_bounded():
    """A flood of notifications before the authorize answer: the first 64."""
    pool = Pool(SOURCE, "--early-lines", "100")
    try:
        report = report_of(probe(pool.port, "--json"), "flood")
        check_equal("flood: before_authorize", report["before_authorize"],
                    ["client.show_message"] * 64)
    finally:
        pool.close()


def job_interval():
    """With a job every second, the first connection sees a second one."""
    pool = Pool(SOURCE, "--play", "ckpool", "--job-interval", "1")
    try:
        report = report_of(probe(pool.port, "--json"), "interval")
        interval = report["jobs"]["interval_s"]
        check(isinstance(interval, (int, float)) and interval > 0,
              "interval: %r" % (interval,))
    finally:
        pool.close()


def hangs_up_at_every_step():
    """Each step's request closes the connection: every step gets a new one
    until the five are used, and the steps beyond are not run."""
    pool = Pool(SOURCE, "--play", "public-pool", "--hang-up", "mining.suggest_difficulty",
                "--hang-up", "mining.submit", "--hang-up", "mining.configure",
                "--hang-up", "unknown")
    try:
        report = report_of(probe(pool.port, "--json"), "hang-ups")
        for field in ["suggest_difficulty", "extranonce_subscribe", "unknown_method"]:
            check_equal("hang-ups: " + field, report[field], HANGUP)
        check_equal("hang-ups: version_rolling", report["version_rolling"], rolling("hangup"))
        check_equal("hang-ups: rejects", report["rejects"], rejects(HANGUP, *[None] * 6))
        check_equal("hang-ups: connections", len(pool.events("connect")), 5)
        submits = [e for e in pool.events("recv") if '"mining.submit"' in e["line"]]
        check_equal("hang-ups: shares", len(submits), 1)
    finally:
        pool.close()


def time_bound():
    """Once the probe's time is up no step begins: after two silent steps in
    a probe of two seconds, no share and no configure is sent."""
    pool = Pool(SOURCE, "--share-reply", "none")
    env = dict(ENV, KORVALUNE_TEST_PROBE_TOTAL_S="2")
    try:
        report = report_of(probe(pool.port, "--json", env=env), "time")
        check_equal("time: rejects", report["rejects"], rejects(*[None] * 7))
        check_equal("time: version_rolling", report["version_rolling"], None)
        sent = [json.loads(e["line"]).get("method") for e in pool.events("recv")]
        check("mining.submit" not in sent and "mining.configure" not in sent,
              "time: requests %r" % sent)
    finally:
        pool.close()


def stops(how):
    """A stop during a long wait ends the probe at once: the report so far,
    status 0, the connection closed."""
    pool = Pool(SOURCE)
    env = dict(os.environ, KORVALUNE_TEST_PROBE_STEP_S="600", KORVALUNE_TEST_PROBE_TOTAL_S="600")
    try:
        run = probe(pool.port, "--json", env=env)
        require(pool.wait_event("recv", line=json.dumps(
            {"id": 5, "method": "mining.extranonce.subscribe", "params": []},
            separators=(",", ":"))), how + ": the probe waits on extranonce.subscribe")
        if how == "STOP":
            run.send("STOP\n")
        else:
            run.proc.send_signal(signal.SIGINT)
        report = report_of(run, how)
        check_equal(how + ": authorize", report["authorize"], TRUE)
        check_equal(how + ": extranonce_subscribe", report["extranonce_subscribe"], None)
        check_equal(how + ": rejects", report["rejects"], rejects(*[None] * 7))
        check(pool.wait_event("disconnect", conn=1), how + ": connection closed")
        check(run.find(r"^\[info\] probe: 1 connections, 0 shares, .* s, stopped$"),
              how + ": " + run.text("err"))
    finally:
        pool.close()


def failures_exit_1():
    """No report, status 1 and the reason when nothing answers the subscribe."""
    run = probe(free_port())
    check_equal("unreachable: status", run.wait_exit(), 1)
    check(run.find(r"^\[warn\] probe: the server could not be reached$"), run.text("err"))
    check_equal("unreachable: no report", run.text("out"), "")
    # With --json, one object all the same, naming the error.
    port = free_port()
    run = probe(port, "--json")
    check_equal("unreachable json: status", run.wait_exit(), 1)
    lines = run.text("out").splitlines()
    check_equal("unreachable json: one line", len(lines), 1)
    if lines:
        report = json.loads(lines[0])
        check_equal("unreachable json: keys", list(report), JSON_KEYS)
        check_equal("unreachable json: error", report["error"], "the server could not be reached")
        check_equal("unreachable json: url", report["url"], "127.0.0.1:%d" % port)
        check_equal("unreachable json: fields", [report[f] for f in FIELDS], [None] * len(FIELDS))
    pool = Pool(SOURCE, "--manual")
    try:
        run = probe(pool.port)
        check_equal("silent: status", run.wait_exit(), 1)
        check(run.find(r"^\[warn\] probe: no answer to mining.subscribe within 1 s$"),
              run.text("err"))
        check_equal("silent: no report", run.text("out"), "")
    finally:
        pool.close()


# A C1 control (CSI) and bidi overrides, as a hostile pool sends them.
DRIVING = "csi\u009b2J \u202eevil\u2066"
DRIVING_JSON = json.dumps(DRIVING)  # the text as \u escapes


def controls_escaped():
    """A pool's C1 controls and bidi overrides reach neither the [warn] line
    nor the --json report raw: escaped as the text report escapes them."""
    with running_pool(SOURCE, "--manual") as pool:
        if pool is None:
            return
        run = probe(pool.port)
        require(pool.wait_event("subscribe"), "controls: subscribe arrives")
        pool.command({"cmd": "send", "line": '{"id":1,"result":null,"error":[20,%s,null]}'
                      % DRIVING_JSON})
        check_equal("controls: warn status", run.wait_exit(), 1)
        err = run.text("err")
        check(run.find(r"^\[warn\] probe: mining\.subscribe was answered without a result: .*"
                       r"csi\\xc2\\x9b2J \\xe2\\x80\\xaeevil\\xe2\\x81\\xa6"), err)
        check(not any(c in err for c in "\u009b\u202e\u2066"), "controls: raw in %r" % err)
    with running_pool(SOURCE, "--manual") as pool:
        if pool is None:
            return
        run = probe(pool.port, "--json")
        require(pool.wait_event("subscribe"), "controls: json subscribe arrives")
        pool.command({"cmd": "send", "line": '{"id":1,"result":[[],"0a0b0c0d",4],"error":null}'})
        require(pool.wait_event("authorize"), "controls: authorize arrives")
        pool.command({"cmd": "send", "line": '{"id":2,"result":false,"error":[24,%s,null]}'
                      % DRIVING_JSON})
        report = report_of(run, "controls")
        out = run.text("out")
        check(all(ord(c) < 0x7f for c in out), "controls: json not ASCII: %r" % out)
        check_equal("controls: authorize", report["authorize"], error(24, DRIVING, None))


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        return True
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tls_server():
    """A real TLS server (openssl s_server relaying what the test writes):
    the probe verifies it and reports what it sent."""
    crt, key = tls_certificate()
    port = free_port()
    server = Watched(["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:%d" % port,
                      "-cert", crt, "-key", key])
    try:
        require(wait_for(lambda: listening(port)), "tls: s_server listens")
        run = Watched([BINARY, "--probe", "stratum+ssl://127.0.0.1:%d" % port, "--tls-ca", crt,
                       "--json"], env=ENV)
        require(server.wait("mining.subscribe", "out"), "tls: subscribe arrives")
        server.send('{"id":1,"result":[[["mining.notify","ab"]],"0a0b0c",6],"error":null}\n'
                    '{"id":null,"method":"mining.set_difficulty","params":[0.25]}\n')
        require(server.wait("mining.authorize", "out"), "tls: authorize arrives")
        server.send('{"id":2,"result":false,"error":[24,"no such worker",null]}\n')
        report = report_of(run, "tls")
        check_equal("tls: sizes", [report["extranonce1_bytes"], report["extranonce2_bytes"]], [3, 6])
        check_equal("tls: ids", report["subscription_ids"], [["mining.notify", "ab"]])
        check_equal("tls: before_authorize", report["before_authorize"], ["mining.set_difficulty"])
        check_equal("tls: authorize", report["authorize"], error(24, "no such worker", None))
        check_equal("tls: difficulty", report["difficulty"], 0.25)
        check(run.find(r"^tls: connection to 127\.0\.0\.1 verified OK"), run.text("err"))
    finally:
        server.stop()


def main():
    # The scenarios wait mostly on silent steps, so they run side by side.
    runs = [(play_case, *case) for case in PLAYS] + [
        (text_form,), (lists_are_bounded,), (job_interval,), (hangs_up_at_every_step,), (time_bound,),
        (stops, "STOP"), (stops, "SIGINT"), (failures_exit_1,), (tls_server,),
        (controls_escaped,)]
    threads = [threading.Thread(target=scenario, args=run) for run in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return finish("test_probe")


if __name__ == "__main__":
    sys.exit(main())
