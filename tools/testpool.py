#!/usr/bin/env python3
"""A small local Stratum v1 pool for korvalune's tests and demo.

Python 3 standard library only. It listens on loopback, speaks plain TCP or
TLS, answers mining.subscribe and mining.authorize, sends difficulty,
extranonce and job notifications, and checks every mining.submit with its own
hashlib SHA-256d over the header the miner must have built:

  coinbase = coinb1 + extranonce1 + extranonce2 + coinb2
  merkle   = SHA-256d(coinbase), then r = SHA-256d(r + branch) per branch
  header   = version (LE) + prevhash (each 4-byte group reversed) + merkle
             + ntime (bytes of its hex reversed) + nbits (LE) + nonce (LE)
  valid    = SHA-256d(header) read little-endian <= 0xFFFF * 2^208 / diff

The difficulty a share must meet is the generic pool's lower of the one in
force when its job was sent and the one in force when the share arrives;
each real server (--play) judges by its own rule.

Demo:   python3 tools/testpool.py --port 3333 --difficulty 0.0001
        (then mine against 127.0.0.1:3333; events appear on standard output)

Events: one JSON object per line (compact, keys sorted) on standard output,
or appended to --log FILE.  Every event has "event"; the ones tests use:
  listening   host, port, tls                       (always the first line)
  connect     conn, peer, sni (server name sent by a TLS client, or null), t
              (when, in seconds of the wall clock)
  tls_error   conn, error                           (TLS handshake failed)
  recv        conn, line       (every line received, exactly as received)
  bad_line    conn, line       (not JSON / no usable method)
  response    conn, id, result, error   (the miner's answer to a pool request)
  subscribe   conn, id, params
  authorize   conn, id, worker, password, accepted
  sent        conn, line       (every line sent, without its newline)
  share       conn, id, worker, job_id, en2, ntime, nonce, valid, reason,
              fault (the first check it failed, as below; null when valid),
              duplicate, stale, hash (hex, as a number), reply
  disconnect  conn, shares, valid, faults   (submissions judged on it, valid
              ones, and the count of each fault, "none" for valid ones)

Faults: malformed, unauthorized, unknown_job, stale, duplicate, low,
ntime, bad_version; the datum play also h_not_zero, stale_work, ntime_old,
ntime_new.
  refused     conn             (reset at once, see the "refuse" command)
  first_share conn, job_id, earlier   (a job's first submission, logged also
                               with --quiet-lines; earlier: submissions read
                               on the connection since the job was sent)
  cmd         n, cmd           (the n-th control command has been carried out)

Control: standard input takes one JSON object per line (unknown commands are
logged as {"event":"cmd_error"}); "conn" selects one connection, default all.
A command for connections may carry "repeat":N and "every":SECONDS: it is
carried out N times, SECONDS apart, on the connections alive each time
(e.g. a drop every 0.1 s, a notification flood); "cmd" is logged at the end.
  {"cmd":"send","line":TEXT}          send TEXT and a newline
  {"cmd":"send_hex","hex":HEX}        send raw bytes; "times":N sends them N
                                      times over in one write
  {"cmd":"drip","line":TEXT,"every":S} send TEXT and a newline one byte every
                                      S seconds, nothing else in between
  {"cmd":"notify", ...}               send a new job now; optional "job_id",
                                      "ntime", "clean", "branches" (count)
  {"cmd":"difficulty","value":D}      send mining.set_difficulty D (and use it)
  {"cmd":"extranonce","en1":HEX,"en2_size":N}   send mining.set_extranonce
                                      (used for jobs sent from then on)
  {"cmd":"drop"}                      close the connection(s)
  {"cmd":"stop_reading"}              read nothing more from the connection(s),
                                      with a small receive buffer, as a pool
                                      that has hung with the socket open does;
                                      logs {"event":"stopped_reading"}
  {"cmd":"refuse","mode":MODE}        new connections: "reset" (closed with
                                      a TCP reset at once, event "refused")
                                      or "none" (served again)
  {"cmd":"silent","on":BOOL}          stop (or resume) every automatic line
  {"cmd":"set","share_reply":MODE,"reject_shape":SHAPE}
                                      change the share answers (see below)
  {"cmd":"set","reject_reason":TEXT}  the message "reject:N" answers carry
                                      (null: the code's usual one)
  {"cmd":"set","reject_worker":[NAME,...]}
                                      refuse these workers' logins from now on
                                      (as --reject-worker; [] takes them all)
  {"cmd":"quit"}                      end the pool

Share answers (--share-reply): "accept" answers valid shares with true and
rejects the rest with the right code (21 stale/unknown job, 22 duplicate,
23 low difficulty, 24 unauthorized worker, 20 malformed) in the shape chosen
by --reject-shape: "array" ([code,"msg",null]), "false" ("result":false with
"reject-reason"), "object" ({"code":..,"message":..}). "reject:N" answers every
share with error N in that shape, "none" never answers. --late-answers S
sends every other answer S seconds late, so answers come out of order.

mining.suggest_difficulty [D] (--suggest-reply): "true" sets D, sends it as
mining.set_difficulty and answers true; "error" answers an error and keeps
the difficulty; "none" sets and sends D but never answers.  Event:
  suggest     conn, id, value, difficulty (now in force), answered

A node instead of a pool (--play node): a node's JSON-RPC over HTTP with its
own block templates, long polls and full checks of every submitted block;
see tools/testpool_node.py.

Real pool servers (--play), as they behave on the wire; each sets its own
defaults for --en1, --en2-size, --difficulty, --nbits and --job-interval (a
regtest chain: nbits 207fffff, half of all hashes meet it), which options
given explicitly still override:
  ckpool       extranonce2 of 8 bytes, difficulty 1; difficulty and first job
               before the authorize answer; answers {"result":..,"error":null,
               "id":N}, rejects with "reject-reason" ("Above target", "Stale",
               "Invalid JobID", "Duplicate" only for shares that met the
               target, "Ntime out of range", "Worker mismatch"); a wrong-sized
               extranonce2 is padded or cut and judged; no answer to a submit
               before authorize; any other request before subscribe drops the
               connection; suggest_difficulty takes whole numbers of at least
               1 and answers only with mining.set_difficulty; a clean job (a
               new block) makes every earlier job "Stale"; a share on a job
               sent before the last difficulty change is judged at the
               difficulty before it, one on a later job at the new one; new
               job every 30 s.
  public-pool  extranonce2 of 4 bytes, extranonce1 equal to the subscription
               id, start difficulty 16384 divided by 8 each minute without a
               share, a share judged at the difficulty in force when it
               arrives; version and nbits as the number's hex without zero
               padding; nothing before the authorize answer; rejects as error
               arrays with result null ([23,"Difficulty too low",""],
               [21,"Job not found",""], [22,"Duplicate share",""],
               [20,"Mining Submit validation error",", 123"]);
               suggest_difficulty (a JSON number) sets exactly D once per
               connection, answered only by mining.set_difficulty (a string
               gets an error), and the start difficulty sent after the
               authorize answer overrides an earlier one; mining.configure is
               answered with version rolling; an extranonce2 of any length
               is hashed as sent; a clean job (a new block) drops every
               earlier one ("Job not found"); no answer at all to
               mining.extranonce.subscribe or any unknown method; invalid JSON
               or a submit before authorize closes the connection; new job
               every 60 s.
  datum        the DATUM gateway: extranonce2 of 8 bytes, difficulty 1; the
               subscribe answer names two subscriptions, and the difficulty
               and first job follow it at once (before any authorize);
               authorize is always true; a second subscribe is never
               answered; mining.configure grants version rolling within the
               requested mask AND 1fffe000 and then sends
               mining.set_version_mask; from then on a submit needs the sixth
               parameter (the rolled bits, inside the mask); every other
               method (suggest_difficulty, extranonce.subscribe, ...) gets
               [-3,"Method not found",null]; it hangs up on a line that does
               not start with "{", invalid JSON, a missing method or params
               or an id that is not an integer, resets a line over 50 KB and
               closes a connection not subscribed within 15 s; job ids are
               16 hex digits, a clean "notify" command is a new block (a job
               with no merkle branch, then a full one not clean), a refresh
               every 41 s. Rejects in its order: [20,"unknown-work",null]
               (unknown job, wrong extranonce2 length, no nonce),
               [23,"bad-version",null], [23,"H-not-zero",null] (the hash's top
               --hash-zero-bits bits, 32, must be zero), [22,"duplicate",null],
               [21,"stale-prevblk",null] (a job of an older block), then
               high-hash, stale-work (job older than 160 s), time-too-old
               (below the job's ntime), time-too-new (over 2 h ahead).
  bip310       the generic pool answering mining.configure as BIP 310 writes
               it: the requested mask AND 1fffe000 is granted, rolled bits
               outside it are rejected, and a share's version is the job's
               bits outside the mask with the sixth parameter's inside it.

Every play's jobs carry version 20000000, or the one --job-version names.
"""

import argparse
import binascii
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from fractions import Fraction

DIFF1 = 0xFFFF << 208
REASONS = {20: "malformed share", 21: "stale job", 22: "duplicate share",
           23: "low difficulty share", 24: "unauthorized worker"}
REJECT_WORDS = {21: "stale", 22: "duplicate"}

# What check_share found wrong, and the generic error code of each.
KIND_CODES = {"malformed": 20, "unknown_job": 21, "stale": 21, "duplicate": 22,
              "low": 23, "unauthorized": 24, "ntime": 20, "bad_version": 23,
              "h_not_zero": 23, "stale_work": 21, "ntime_old": 20, "ntime_new": 20}
CODE_KINDS = {20: "malformed", 21: "stale", 22: "duplicate", 23: "low",
              24: "unauthorized"}


def is_number(value):
    """A JSON number; true and false are not, though Python counts them as ints."""
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class Play:
    """The generic test pool: what the options say, nothing more."""
    name = "generic"
    defaults = {"en1": "08000002", "en2_size": 4, "difficulty": 1.0,
                "nbits": "1d00ffff", "job_interval": 30.0}
    early_notify = False       # difficulty and job before the authorize answer
    timer_clean = True         # the clean flag of jobs the timer sends
    lenient_en2 = False        # pad or cut a wrong-sized extranonce2
    en2_any_length = False     # hash an extranonce2 of any length as sent
    duplicate_needs_target = False
    ntime_window = None        # seconds above the job's ntime a share may be
    retarget_every = 0         # seconds between automatic lowerings, 0 = none
    work_at_subscribe = False  # difficulty and job right after the subscribe answer
    line_limit = None          # bytes of one line before the connection is reset
    subscribe_within = None    # seconds a connection may go without subscribing
    answers_configure = False  # mining.configure is a method it knows
    clean_voids = False        # a clean job (a new block) makes every earlier one stale
    version_rule = "bip"       # how rolled bits go into the version (rolled_version)
    checks_version_mask = True # rolled bits outside the granted mask are rejected

    def __init__(self, pool):
        self.pool = pool

    def job_id(self, seq):
        return "%x" % seq

    def number_hex(self, text):
        """version and nbits as the notification carries them."""
        return text

    def judged_diff(self, conn, job):
        """The difficulty a share on job must meet now."""
        return min(job["diff"], conn.diff)

    def subscribe_reply(self, conn, rid):
        details = [["mining.set_difficulty", "1"], ["mining.notify", "1"]]
        return {"id": rid, "result": [details, conn.en1.hex(), conn.en2_size],
                "error": None}

    def authorize_reply(self, rid, accepted):
        if accepted:
            return {"id": rid, "result": True, "error": None}
        return {"id": rid, "result": False, "error": [24, "unauthorized worker", None]}

    def authorized(self, conn):
        pass

    def before_subscribe(self, conn, method):
        """False when the request must not be served before subscribe."""
        return True

    def submit_unauthorized(self, conn):
        """What a submit on a connection with no authorized worker gets:
        "judge" (an answer), "ignore" or "close"."""
        return "judge"

    def bad_json(self, conn):
        pass

    def line_allowed(self, conn, line, msg):
        """False when the line (msg its parsed JSON, None when it is not JSON)
        makes the server hang up; bad_json handles what is not JSON."""
        return True

    def second_subscribe(self, conn):
        """False when a subscribe on a subscribed connection goes unanswered."""
        return True

    def authorize_accepts(self, worker):
        return worker not in self.pool.args.reject_worker

    def check_share(self, conn, params):
        """What is wrong with a share (None when valid), its reason and its
        fields for the share event, judged in the server's order."""
        return self.pool.check_share(conn, params)

    def notify_command(self, conn, cmd):
        self.pool.new_job(conn, cmd.get("job_id"), cmd.get("ntime"), cmd.get("clean", True),
                          cmd.get("branches"))

    def suggest(self, conn, rid, value):
        """value is the request's first param (None when absent); True when
        the request was answered."""
        mode = self.pool.args.suggest_reply
        if not is_number(value) or value <= 0:
            conn.send_json({"id": rid, "result": None,
                            "error": [20, "bad difficulty", None]})
            return True
        if mode == "error":
            conn.send_json({"id": rid, "result": None,
                            "error": [20, "suggestion refused", None]})
            return True
        self.pool.send_difficulty(conn, value)
        if mode == "true":
            conn.send_json({"id": rid, "result": True, "error": None})
        return mode == "true"

    def other_method(self, conn, rid, method, params):
        """False when the method is unknown (and not answered)."""
        if method != "mining.configure" or not self.answers_configure:
            return False
        conn.send_json(self.configure_reply(rid, self.grant_rolling(conn, params)))
        return True

    def grant_rolling(self, conn, params):
        """The mask granted to a mining.configure: the requested one AND
        1fffe000; None when version rolling was not asked for."""
        extensions = params[0] if params and isinstance(params[0], list) else []
        options = params[1] if len(params) > 1 and isinstance(params[1], dict) else {}
        if "version-rolling" not in extensions:
            return None
        try:
            asked = int(options.get("version-rolling.mask", "ffffffff"), 16)
        except (TypeError, ValueError):
            asked = 0
        conn.version_mask = asked & 0x1fffe000
        return conn.version_mask

    def configure_reply(self, rid, mask):
        result = {} if mask is None else {"version-rolling": True,
                                          "version-rolling.mask": "%08x" % mask}
        return {"id": rid, "result": result, "error": None}

    def knows(self, method):
        """Whether the server knows the method (for --hang-up unknown)."""
        return method in ("mining.subscribe", "mining.authorize", "mining.submit",
                          "mining.suggest_difficulty") or \
            (method == "mining.configure" and self.answers_configure)

    def share_answer(self, rid, code, reason, kind):
        if code == 0:
            return {"id": rid, "result": True, "error": None}
        shape = self.pool.args.reject_shape
        if shape == "false":
            word = REJECT_WORDS.get(code, reason)
            return {"id": rid, "result": False, "error": None, "reject-reason": word}
        if shape == "object":
            return {"id": rid, "result": None, "error": {"code": code, "message": reason}}
        return {"id": rid, "result": None, "error": [code, reason, None]}


class CkpoolPlay(Play):
    name = "ckpool"
    defaults = {"en1": "8a112a6b", "en2_size": 8, "difficulty": 1.0,
                "nbits": "207fffff", "job_interval": 30.0}
    early_notify = True
    timer_clean = False
    clean_voids = True
    lenient_en2 = True
    duplicate_needs_target = True
    ntime_window = 7000
    answers_configure = True
    version_rule = "or"
    REASONS = {"bad_version": "Invalid version mask",
               "malformed": "Invalid array size", "unknown_job": "Invalid JobID",
               "stale": "Stale", "duplicate": "Duplicate", "low": "Above target",
               "unauthorized": "Worker mismatch", "ntime": "Ntime out of range"}

    def job_id(self, seq):
        return "%08x%08x" % (self.pool.base, seq)

    def judged_diff(self, conn, job):
        # A job sent before the last change is judged at the difficulty
        # before it, whichever way it went.
        return conn.old_diff if job["seq"] < conn.diff_change_seq else conn.diff

    def subscribe_reply(self, conn, rid):
        return {"result": [[["mining.notify", conn.en1[::-1].hex()]], conn.en1.hex(),
                           conn.en2_size], "id": rid, "error": None}

    def authorize_reply(self, rid, accepted):
        return {"result": accepted, "error": None, "id": rid}

    def before_subscribe(self, conn, method):
        # mining.configure is answered even before subscribe.
        if method in ("mining.submit", "mining.configure"):
            return True
        conn.close()
        return False

    def configure_reply(self, rid, mask):
        reply = super().configure_reply(rid, mask)
        return {"result": reply["result"], "error": None, "id": rid}

    def submit_unauthorized(self, conn):
        return "ignore"

    def suggest(self, conn, rid, value):
        if is_number(value) and value >= 1:
            self.pool.send_difficulty(conn, int(value))
        return False

    def share_answer(self, rid, code, reason, kind):
        if code == 0:
            return {"result": True, "error": None, "id": rid}
        return {"reject-reason": self.REASONS[kind], "result": False, "error": None,
                "id": rid}


class PublicPoolPlay(Play):
    name = "public-pool"
    defaults = {"en1": "b9d216ce", "en2_size": 4, "difficulty": 16384.0,
                "nbits": "207fffff", "job_interval": 60.0}
    timer_clean = False
    clean_voids = True
    retarget_every = 60
    en2_any_length = True
    answers_configure = True
    version_rule = "xor"
    checks_version_mask = False
    ERRORS = {"malformed": [20, "Mining Submit validation error", ", 123"],
              "unknown_job": [21, "Job not found", ""],
              "stale": [21, "Job not found", ""],
              "duplicate": [22, "Duplicate share", ""],
              "low": [23, "Difficulty too low", ""],
              "unauthorized": [24, "Unauthorized worker", ""],
              "ntime": [20, "Mining Submit validation error", ", 123"]}

    def number_hex(self, text):
        return "%x" % int(text, 16)  # the number's hex, without zero padding

    def judged_diff(self, conn, job):
        return conn.diff  # the difficulty in force when the share arrives

    def subscribe_reply(self, conn, rid):
        return {"id": rid, "error": None,
                "result": [[["mining.notify", conn.en1.hex()]], conn.en1.hex(),
                           conn.en2_size]}

    def authorize_reply(self, rid, accepted):
        return {"id": rid, "error": None, "result": accepted}

    def authorized(self, conn):
        # The start difficulty follows the answer and overrides any
        # suggestion made before it.
        conn.diff = self.pool.diff

    def submit_unauthorized(self, conn):
        return "close"

    def bad_json(self, conn):
        conn.close()

    def suggest(self, conn, rid, value):
        if not is_number(value):
            conn.send_json({"id": rid, "error": [20, "Mining Submit validation error",
                                                 ", difficulty"], "result": None})
            return True
        if conn.suggested:
            return False
        conn.suggested = True
        self.pool.send_difficulty(conn, value)
        return False

    def grant_rolling(self, conn, params):
        # The same mask whatever was asked for; the bits are XORed in
        # unchecked.
        conn.version_mask = 0x1fffe000
        return conn.version_mask

    def configure_reply(self, rid, mask):
        return {"id": rid, "error": None,
                "result": {"version-rolling": True, "version-rolling.mask": "%08x" % mask}}

    def share_answer(self, rid, code, reason, kind):
        if code == 0:
            return {"id": rid, "error": None, "result": True}
        return {"id": rid, "error": self.ERRORS[kind], "result": None}


class DatumPlay(Play):
    name = "datum"
    defaults = {"en1": "b00cf00d", "en2_size": 8, "difficulty": 1.0,
                "nbits": "207fffff", "job_interval": 41.0}
    timer_clean = False
    work_at_subscribe = True
    line_limit = 50000
    subscribe_within = 15
    STALE_WORK_S = 160
    TIME_TOO_NEW_S = 7200
    NOT_FOUND = [-3, "Method not found", None]
    # The codes of the last four were not seen on the wire.
    ERRORS = {"malformed": [20, "unknown-work", None],
              "unknown_job": [20, "unknown-work", None],
              "bad_version": [23, "bad-version", None],
              "h_not_zero": [23, "H-not-zero", None],
              "duplicate": [22, "duplicate", None],
              "stale": [21, "stale-prevblk", None],
              "low": [23, "high-hash", None],
              "stale_work": [21, "stale-work", None],
              "ntime_old": [20, "time-too-old", None],
              "ntime_new": [20, "time-too-new", None],
              "unauthorized": [24, "unauthorized", None]}

    def job_id(self, seq):
        return "%08x%08x" % (self.pool.base, seq)

    def subscribe_reply(self, conn, rid):
        sub = conn.en1.hex()
        return {"result": [[["mining.notify", sub + "1"], ["mining.set_difficulty", sub + "2"]],
                           sub, conn.en2_size], "error": None, "id": rid}

    def second_subscribe(self, conn):
        return False

    def knows(self, method):
        return True  # every method gets an answer, if only "Method not found"

    def authorize_accepts(self, worker):
        return True

    def authorize_reply(self, rid, accepted):
        return {"error": None, "id": rid, "result": accepted}

    def bad_json(self, conn):
        conn.close()

    def line_allowed(self, conn, line, msg):
        ok = (line.startswith("{") and isinstance(msg, dict) and "method" in msg
              and "params" in msg and type(msg.get("id")) is int)
        if not ok:
            conn.close()
        return ok

    def not_found(self, conn, rid):
        conn.send_json({"error": self.NOT_FOUND, "id": rid, "result": None})

    def suggest(self, conn, rid, value):
        self.not_found(conn, rid)
        return True

    def other_method(self, conn, rid, method, params):
        if method == "mining.configure":
            self.configure(conn, rid, params)
        else:
            self.not_found(conn, rid)
        return True

    def configure(self, conn, rid, params):
        """Version rolling within the requested mask AND 1fffe000, announced
        again by mining.set_version_mask."""
        mask = self.grant_rolling(conn, params)
        conn.send_json({"error": None, "id": rid,
                        "result": self.configure_reply(rid, mask)["result"]})
        if mask is not None:
            conn.send_json({"params": ["%08x" % mask], "id": None,
                            "method": "mining.set_version_mask"})

    def notify_command(self, conn, cmd):
        """A clean job is a new block: a job with an empty merkle branch at
        once, then a full one that is not clean."""
        if not cmd.get("clean", True):
            super().notify_command(conn, cmd)
            return
        conn.block += 1
        self.pool.new_job(conn, cmd.get("job_id"), cmd.get("ntime"), True, 0)
        self.pool.new_job(conn, None, cmd.get("ntime"), False, cmd.get("branches"))

    def check_share(self, conn, params):
        fields, submitted = submit_fields(params)
        if submitted is None:
            return "malformed", "unknown work", fields
        worker, job_id, en2_hex, ntime_hex, nonce_hex = submitted
        job = conn.sent.get(job_id)
        try:
            if job is None or len(en2_hex) != 2 * job["en2_size"] or len(nonce_hex) != 8 \
                    or len(ntime_hex) != 8:
                raise ValueError
            en2 = binascii.unhexlify(en2_hex)
            nonce = int(nonce_hex, 16)
            ntime = int(ntime_hex, 16)
        except (ValueError, binascii.Error):
            return "unknown_job", "unknown work", fields
        version = int(job["version"], 16)
        if conn.version_mask is not None:
            bits = rolled_bits(params)
            if bits is None or bits & ~conn.version_mask:
                return "bad_version", "bad version", fields
            version = rolled_version("bip", version, conn.version_mask, bits)
        value = int.from_bytes(dsha(header_of(job, job["en1"], en2, ntime_hex, nonce,
                                              version)), "little")
        fields.update(hash="%064x" % value, version="%08x" % version)
        if value >> (256 - self.pool.args.hash_zero_bits):
            return "h_not_zero", "hash not zero", fields
        key = (job_id, job["en1"], en2_hex.lower(), ntime_hex.lower(), nonce, version)
        if key in self.pool.seen:
            fields["duplicate"] = True
            return "duplicate", "duplicate share", fields
        self.pool.seen.add(key)
        if job["block"] < conn.block:
            fields["stale"] = True
            return "stale", "job of an older block", fields
        if value > target_of(self.judged_diff(conn, job)):
            return "low", "low difficulty share", fields
        if time.time() - job["sent"] > self.STALE_WORK_S:
            fields["stale"] = True
            return "stale_work", "stale work", fields
        if ntime < int(job["ntime"], 16):
            return "ntime_old", "ntime too old", fields
        if ntime > time.time() + self.TIME_TOO_NEW_S:
            return "ntime_new", "ntime too new", fields
        return None, "", fields

    def share_answer(self, rid, code, reason, kind):
        if code == 0:
            return {"error": None, "id": rid, "result": True}
        return {"error": self.ERRORS[kind], "id": rid, "result": None}


class Bip310Play(Play):
    """The generic pool with version rolling as BIP 310 writes it."""
    name = "bip310"
    answers_configure = True


PLAYS = {play.name: play for play in (Play, CkpoolPlay, PublicPoolPlay, DatumPlay,
                                      Bip310Play)}


def dsha(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def target_of(diff):
    d = Fraction(diff)
    if d <= 0:
        return DIFF1
    return DIFF1 * d.denominator // d.numerator


def rolled_version(rule, version, mask, bits):
    """The version a share with rolled bits was hashed with, as each server
    puts them in: "bip" (BIP 310: the job's bits outside the mask, the
    share's inside), "or" (ckpool) or "xor" (public-pool)."""
    if rule == "or":
        return version | bits
    if rule == "xor":
        return version ^ bits
    return (version & ~mask) | (bits & mask)


def rolled_bits(params):
    """The sixth submit parameter as a number; None when absent or not 8
    hex digits."""
    bits = params[5] if len(params) > 5 else None
    try:
        return int(bits, 16) if isinstance(bits, str) and len(bits) == 8 else None
    except ValueError:
        return None


def share_fields():
    """The fields of a share event before anything is known of the share."""
    return {"worker": None, "job_id": None, "en2": None, "ntime": None, "nonce": None,
            "hash": None, "version": None, "duplicate": False, "stale": False}


def submit_fields(params):
    """The share event's fields and the five submit strings (worker, job id,
    extranonce2, ntime, nonce), or None for them when params cannot be a share."""
    fields = share_fields()
    if len(params) < 5 or not all(isinstance(p, str) for p in params[:5]):
        return fields, None
    worker, job_id, en2_hex, ntime_hex, nonce_hex = params[:5]
    fields.update(worker=worker, job_id=job_id, en2=en2_hex, ntime=ntime_hex, nonce=nonce_hex)
    return fields, params[:5]


def header_of(job, en1, en2, ntime_hex, nonce, version=None):
    """The 80-byte header exactly as the miner assembles it; version, when
    given, replaces the job's."""
    coinbase = job["coinb1"] + en1 + en2 + job["coinb2"]
    root = dsha(coinbase)
    for branch in job["branches"]:
        root = dsha(root + branch)
    prev = job["prevhash"]
    prev_swapped = b"".join(prev[i:i + 4][::-1] for i in range(0, 32, 4))
    ntime = binascii.unhexlify(ntime_hex)[::-1]
    if version is None:
        version = int(job["version"], 16)
    return (struct.pack("<I", version) + prev_swapped + root
            + ntime + struct.pack("<I", int(job["nbits"], 16))
            + struct.pack("<I", nonce))


def make_coinbase(height, extranonce_len):
    """A plausible coinbase: one input whose script holds the height and the
    extranonces, one output."""
    script = b"\x03" + struct.pack("<I", height)[:3] + b"/korvalune-testpool/"
    coinb1 = (struct.pack("<I", 1) + b"\x01" + b"\x00" * 32 + b"\xff\xff\xff\xff"
              + bytes([min(len(script) + extranonce_len, 0xfc)]) + script)
    pubkey_script = b"\x00\x14" + os.urandom(20)
    coinb2 = (b"\xff\xff\xff\xff" + b"\x01" + struct.pack("<Q", 625000000)
              + bytes([len(pubkey_script)]) + pubkey_script + b"\x00\x00\x00\x00")
    return coinb1, coinb2


class Conn:
    def __init__(self, pool, sock, cid, peer):
        self.pool, self.sock, self.cid, self.peer = pool, sock, cid, peer
        self.wlock = threading.Lock()
        self.subscribed = False
        self.authorized = set()
        self.jobs = []          # newest last; each a dict with id and fields
        self.en1 = pool.en1_for(cid)
        self.en2_size = pool.args.en2_size
        self.diff = pool.diff
        self.old_diff = pool.diff
        self.diff_change_seq = 0
        self.closed = False
        self.retired = set()    # ids of jobs no longer accepted
        self.shares = 0         # submissions judged, and the valid ones among them
        self.valid = 0
        self.faults = {}        # submissions judged, by what was wrong ("none": valid)
        self.suggested = False  # a difficulty suggestion has been taken
        self.version_mask = None  # once version rolling is negotiated
        self.block = 0          # rises with each new block (a clean job, where played)
        self.sent = {}          # every job sent, by id, also those retired
        self.last_valid = time.time()
        self.reading = threading.Event()  # cleared by stop_reading
        self.reading.set()

    def send_bytes(self, data):
        with self.wlock:
            if self.closed:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def send(self, line):
        if not self.pool.args.quiet_lines:
            self.pool.log(event="sent", conn=self.cid, line=line)
        self.send_bytes(line.encode("utf-8", "surrogateescape") + b"\n")

    def send_json(self, obj):
        self.send(json.dumps(obj, separators=(",", ":")))

    def reset(self):
        """Closes with a TCP reset, as a server that drops a peer at once does."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        with self.wlock:
            if not self.closed:
                self.closed = True
                self.sock.close()

    def close(self):
        with self.wlock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class Pool:
    def __init__(self, args):
        self.args = args
        self.play = PLAYS[args.play](self)
        self.lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.conns = {}
        self.next_cid = 1
        self.job_seq = 0
        self.height = 100000
        self.en1 = binascii.unhexlify(args.en1)
        self.diff = args.difficulty
        self.silent = args.manual
        self.share_reply = args.share_reply
        self.reject_reason = None  # set by the "set" command
        self.seen = set()
        self.commands = 0
        self.refuse = "none"
        self.base = int.from_bytes(os.urandom(4), "big")  # of 16-digit job ids
        self.out = open(args.log, "a", buffering=1) if args.log else sys.stdout

    def en1_for(self, cid):
        """The pool's extranonce1, or with --distinct-en1 one of each
        connection's own (the pool's plus the connection number), as real
        pools give every connection."""
        if not self.args.distinct_en1 or not self.en1:
            return self.en1
        size = len(self.en1)
        value = (int.from_bytes(self.en1, "big") + cid) % (1 << (8 * size))
        return value.to_bytes(size, "big")

    # ---- logging -------------------------------------------------------
    def log(self, **fields):
        text = json.dumps(fields, separators=(",", ":"), sort_keys=True)
        with self.log_lock:
            self.out.write(text + "\n")
            self.out.flush()

    # ---- jobs ----------------------------------------------------------
    def new_job(self, conn, job_id=None, ntime=None, clean=True, branches=None):
        with self.lock:
            self.job_seq += 1
            self.height += 1
            seq, height = self.job_seq, self.height
        coinb1, coinb2 = make_coinbase(height, len(conn.en1) + max(conn.en2_size, 0))
        count = self.args.branches if branches is None else branches
        job = {
            "id": job_id if job_id is not None else self.play.job_id(seq),
            "prevhash": os.urandom(32),
            "coinb1": coinb1,
            "coinb2": coinb2,
            "branches": [os.urandom(32) for _ in range(count)],
            "version": self.play.number_hex(self.args.job_version),
            "nbits": self.play.number_hex(self.args.nbits),
            "ntime": ntime if ntime is not None else "%08x" % int(time.time()),
            "en1": conn.en1,
            "en2_size": conn.en2_size,
            "diff": conn.diff,
            "seq": seq,
            "block": conn.block,
            "sent": time.time(),
            "shares_then": conn.shares,
        }
        conn.sent[job["id"]] = job
        conn.jobs.append(job)
        keep = 1 if clean and self.play.clean_voids else self.args.keep_jobs
        conn.retired.update(j["id"] for j in conn.jobs[:-keep])
        del conn.jobs[:-keep]
        params = [job["id"], job["prevhash"].hex(), coinb1.hex(), coinb2.hex(),
                  [b.hex() for b in job["branches"]], job["version"],
                  job["nbits"], job["ntime"], bool(clean)]
        conn.send_json({"id": None, "method": "mining.notify", "params": params})

    def send_difficulty(self, conn, value):
        if float(value).is_integer():
            value = int(value)  # as pools send it: 16384, not 16384.0
        # As ckpool's stratifier keeps them: the difficulty before the change
        # and the first job sent after it.
        conn.old_diff = conn.diff
        conn.diff_change_seq = self.job_seq + 1
        conn.diff = value
        conn.send_json({"id": None, "method": "mining.set_difficulty",
                        "params": [value]})

    def timer(self, every, act):
        """act(conn) on every authorized connection each every seconds while
        the pool is not silent; never when every is 0."""
        while every > 0:
            time.sleep(every)
            if self.silent:
                continue
            for conn in self.live_conns():
                if conn.authorized:
                    act(conn)

    def job_timer(self):
        self.timer(self.args.job_interval,
                   lambda conn: self.new_job(conn, clean=self.play.timer_clean))

    def retarget_timer(self):
        """Lowers the difficulty of connections that found nothing lately,
        as public-pool does until a suggestion holds."""
        every = self.play.retarget_every

        def retarget(conn):
            if not conn.suggested and time.time() - conn.last_valid >= every:
                self.send_difficulty(conn, conn.diff / 8)
        self.timer(every, retarget)

    def live_conns(self, cid=None):
        with self.lock:
            conns = list(self.conns.values())
        return [c for c in conns if cid is None or c.cid == cid]

    # ---- requests ------------------------------------------------------
    def handle_line(self, conn, raw):
        line = raw.decode("utf-8", "surrogateescape")
        if not self.args.quiet_lines:
            self.log(event="recv", conn=conn.cid, line=line)
        try:
            msg = json.loads(line)
            if not self.play.line_allowed(conn, line, msg):
                self.log(event="bad_line", conn=conn.cid, line=line)
                return
            if isinstance(msg, dict) and "method" not in msg and "id" in msg:
                self.log(event="response", conn=conn.cid, id=msg["id"],
                         result=msg.get("result"), error=msg.get("error"))
                return
            method = msg["method"]
            params = msg.get("params", [])
            rid = msg.get("id")
            if not isinstance(params, list):
                params = []
        except (ValueError, KeyError, TypeError, AttributeError):
            self.log(event="bad_line", conn=conn.cid, line=line)
            self.play.bad_json(conn)
            return
        hang_up = self.args.hang_up
        if method in hang_up or ("unknown" in hang_up and not self.play.knows(method)):
            self.log(event="bad_line", conn=conn.cid, line=line)
            conn.close()
        elif not conn.subscribed and method != "mining.subscribe" \
                and not self.play.before_subscribe(conn, method):
            self.log(event="bad_line", conn=conn.cid, line=line)
        elif method == "mining.subscribe":
            self.on_subscribe(conn, rid, params)
        elif method == "mining.authorize":
            self.on_authorize(conn, rid, params)
        elif method == "mining.submit":
            self.on_submit(conn, rid, params)
        elif method == "mining.suggest_difficulty":
            self.on_suggest(conn, rid, params)
        elif not self.silent and self.play.other_method(conn, rid, method, params):
            pass
        else:
            # Unknown methods get no answer at all, as public-pool does.
            self.log(event="bad_line", conn=conn.cid, line=line)

    def on_suggest(self, conn, rid, params):
        value = params[0] if params else None
        answered = not self.silent and self.play.suggest(conn, rid, value)
        self.log(event="suggest", conn=conn.cid, id=rid, value=value, difficulty=conn.diff,
                 answered=answered)

    def on_subscribe(self, conn, rid, params):
        again = conn.subscribed
        conn.subscribed = True
        self.log(event="subscribe", conn=conn.cid, id=rid, params=params)
        if self.silent or (again and not self.play.second_subscribe(conn)):
            return
        conn.send_json(self.play.subscribe_reply(conn, rid))
        if self.play.work_at_subscribe and not again:
            self.start_work(conn)

    def on_authorize(self, conn, rid, params):
        worker = params[0] if params and isinstance(params[0], str) else ""
        password = params[1] if len(params) > 1 else None
        accepted = self.play.authorize_accepts(worker)
        self.log(event="authorize", conn=conn.cid, id=rid, worker=worker,
                 password=password, accepted=accepted)
        if self.silent:
            return
        if not accepted:
            conn.send_json(self.play.authorize_reply(rid, False))
            return
        conn.authorized.add(worker)
        starts = not self.play.work_at_subscribe
        early = starts and (self.args.early_notify or self.play.early_notify)
        if early:
            self.start_work(conn)
        for i in range(self.args.early_lines):
            conn.send_json({"id": None, "method": "client.show_message",
                            "params": ["early line %d" % i]})
        conn.send_json(self.play.authorize_reply(rid, True))
        self.play.authorized(conn)
        if starts and not early:
            self.start_work(conn)

    def start_work(self, conn):
        if not self.args.no_set_difficulty:
            self.send_difficulty(conn, conn.diff)
        self.new_job(conn)

    def check_share(self, conn, params):
        """(what is wrong or None, reason, share fields) for one mining.submit."""
        fields, submitted = submit_fields(params)
        if submitted is None:
            return "malformed", "malformed share", fields
        worker, job_id, en2_hex, ntime_hex, nonce_hex = submitted
        if worker not in conn.authorized:
            return "unauthorized", "unauthorized worker", fields
        job = next((j for j in conn.jobs if j["id"] == job_id), None)
        if job is None:
            fields["stale"] = True
            kind = "stale" if job_id in conn.retired else "unknown_job"
            return kind, "stale or unknown job", fields
        play = self.play
        if play.lenient_en2:
            en2_hex = en2_hex[:2 * job["en2_size"]].ljust(2 * job["en2_size"], "0")
        en2_ok = len(en2_hex) == 2 * job["en2_size"] or play.en2_any_length
        if not en2_ok or len(ntime_hex) != 8 or len(nonce_hex) != 8:
            return "malformed", "bad field length", fields
        version = int(job["version"], 16)
        bits = rolled_bits(params)
        if conn.version_mask is not None and bits is not None:
            if play.checks_version_mask and bits & ~conn.version_mask:
                return "bad_version", "rolled bits outside the mask", fields
            version = rolled_version(play.version_rule, version, conn.version_mask, bits)
        fields["version"] = "%08x" % version
        try:
            en2 = binascii.unhexlify(en2_hex)
            nonce = int(nonce_hex, 16)
            header = header_of(job, job["en1"], en2, ntime_hex, nonce, version)
            late = int(ntime_hex, 16) - int(job["ntime"], 16)
        except (ValueError, binascii.Error):
            return "malformed", "bad hex", fields
        if play.ntime_window is not None and not 0 <= late <= play.ntime_window:
            return "ntime", "ntime out of range", fields
        digest = dsha(header)
        value = int.from_bytes(digest, "little")
        fields["hash"] = "%064x" % value
        met = value <= target_of(self.play.judged_diff(conn, job))
        if play.duplicate_needs_target and not met:
            return "low", "low difficulty share", fields
        key = (job_id, job["en1"], en2_hex.lower(), ntime_hex.lower(), nonce, version)
        if key in self.seen:
            fields["duplicate"] = True
            return "duplicate", "duplicate share", fields
        self.seen.add(key)
        if not met:
            return "low", "low difficulty share", fields
        return None, "", fields

    def on_submit(self, conn, rid, params):
        if not conn.authorized:
            handling = self.play.submit_unauthorized(conn)
            if handling != "judge":
                self.log(event="bad_line", conn=conn.cid, line=json.dumps(params))
                if handling == "close":
                    conn.close()
                return
        kind, reason, fields = self.play.check_share(conn, params)
        fault = kind
        conn.faults[fault or "none"] = conn.faults.get(fault or "none", 0) + 1
        self.note_first_share(conn, fields.get("job_id"))
        valid = kind is None
        conn.shares += 1
        if valid:
            conn.valid += 1
            conn.last_valid = time.time()
        code = KIND_CODES.get(kind, 0)
        mode = self.share_reply
        if mode.startswith("reject:"):
            code = int(mode[7:])
            kind = CODE_KINDS.get(code, "malformed")
            reason = self.reject_reason or REASONS.get(code, "rejected")
        reply = self.play.share_answer(rid, code, reason, kind)
        if not (valid and self.args.quiet_lines):
            self.log(event="share", conn=conn.cid, id=rid, valid=valid, reason=reason,
                     fault=fault, reply=reply, **fields)
        if mode == "none" or self.silent:
            return
        late = self.args.late_answers
        if late > 0 and conn.shares % 2 == 1:
            # Answered out of order, as ckpool's several share threads do:
            # the next share's answer overtakes this one.
            threading.Timer(late, conn.send_json, [reply]).start()
        else:
            conn.send_json(reply)

    def note_first_share(self, conn, job_id):
        """Logs a job's first submission on the connection, with how many
        submissions came between sending the job and it."""
        job = conn.sent.get(job_id) if isinstance(job_id, str) else None
        if job is None or job.get("submitted"):
            return
        job["submitted"] = True
        self.log(event="first_share", conn=conn.cid, job_id=job_id,
                 earlier=conn.shares - job["shares_then"])

    # ---- connections ---------------------------------------------------
    def serve(self, sock, peer):
        with self.lock:
            cid = self.next_cid
            self.next_cid += 1
        if self.refuse == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            self.log(event="refused", conn=cid)
            return
        sni = []
        if self.args.tls_cert:
            ctx = self.ssl_context(sni)
            try:
                sock.settimeout(10)
                sock = ctx.wrap_socket(sock, server_side=True)
                sock.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                self.log(event="tls_error", conn=cid, error=str(e))
                sock.close()
                return
        conn = Conn(self, sock, cid, peer)
        with self.lock:
            self.conns[cid] = conn
        self.log(event="connect", conn=cid, peer=str(peer[0]), sni=sni[0] if sni else None,
                 t=time.time())
        if self.play.subscribe_within:
            timer = threading.Timer(self.play.subscribe_within,
                                    lambda: conn.subscribed or conn.close())
            timer.daemon = True
            timer.start()
        limit = self.play.line_limit
        try:
            buf = b""
            while not conn.closed:
                conn.reading.wait()
                try:
                    data = sock.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                buf += data
                while b"\n" in buf and not conn.closed:
                    raw, buf = buf.split(b"\n", 1)
                    if limit and len(raw) > limit:
                        conn.reset()
                        break
                    self.handle_line(conn, raw)
                if limit and len(buf) > limit:
                    conn.reset()
        finally:
            with self.lock:
                self.conns.pop(cid, None)
            conn.close()
            self.log(event="disconnect", conn=cid, shares=conn.shares, valid=conn.valid,
                     faults=conn.faults)

    def ssl_context(self, sni):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.args.tls_cert, self.args.tls_key)

        def remember(_sock, name, _ctx):
            sni.append(name)
        ctx.sni_callback = remember
        return ctx

    # ---- control -------------------------------------------------------
    def control(self):
        for text in sys.stdin:
            if not text.strip():
                continue
            try:
                cmd = json.loads(text)
                self.run_command(cmd)
            except (ValueError, KeyError, TypeError, AttributeError) as e:
                self.log(event="cmd_error", error=str(e), line=text.rstrip("\n"))
            self.commands += 1
            self.log(event="cmd", n=self.commands,
                     cmd=cmd.get("cmd") if isinstance(cmd, dict) else None)
            if isinstance(cmd, dict) and cmd.get("cmd") == "quit":
                os._exit(0)

    def run_command(self, cmd):
        name = cmd["cmd"]
        if name == "silent":
            self.silent = bool(cmd.get("on", True))
            return
        if name == "set":
            self.share_reply = cmd.get("share_reply", self.share_reply)
            self.reject_reason = cmd.get("reject_reason", self.reject_reason)
            self.args.reject_shape = cmd.get("reject_shape", self.args.reject_shape)
            self.args.reject_worker = cmd.get("reject_worker", self.args.reject_worker)
            return
        if name == "refuse":
            self.refuse = cmd.get("mode", "reset")
            return
        if name == "quit":
            return
        repeat = int(cmd.get("repeat", 1))
        for i in range(repeat):
            for conn in self.live_conns(cmd.get("conn")):
                self.conn_command(conn, name, cmd)
            if i + 1 < repeat:
                time.sleep(float(cmd.get("every", 0)))

    def conn_command(self, conn, name, cmd):
        if name == "send":
            conn.send(cmd["line"])
        elif name == "send_hex":
            conn.send_bytes(binascii.unhexlify(cmd["hex"]) * int(cmd.get("times", 1)))
        elif name == "drip":
            self.drip(conn, cmd["line"], float(cmd.get("every", 0.1)))
        elif name == "notify":
            self.play.notify_command(conn, cmd)
        elif name == "difficulty":
            self.send_difficulty(conn, cmd["value"])
        elif name == "extranonce":
            conn.en1 = binascii.unhexlify(cmd["en1"])
            params = [cmd["en1"]]
            if "en2_size" in cmd:
                conn.en2_size = cmd["en2_size"]
                params.append(cmd["en2_size"])
            conn.send_json({"id": None, "method": "mining.set_extranonce",
                            "params": params})
        elif name == "drop":
            conn.close()
        elif name == "stop_reading":
            try:
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            except OSError:
                pass
            conn.reading.clear()
            self.log(event="stopped_reading", conn=conn.cid)
        else:
            raise KeyError("unknown command " + name)

    def drip(self, conn, line, every):
        """One byte at a time; the connection's other lines wait for the end."""
        self.log(event="sent", conn=conn.cid, line=line)
        with conn.wlock:
            for byte in line.encode("utf-8", "surrogateescape") + b"\n":
                if conn.closed:
                    return
                try:
                    conn.sock.sendall(bytes([byte]))
                except OSError:
                    return
                time.sleep(every)

    def run(self):
        family = socket.AF_INET6 if ":" in self.args.host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.args.host, self.args.port))
        listener.listen(1024)  # a thousand sessions may open within a second
        self.log(event="listening", host=self.args.host,
                 port=listener.getsockname()[1], tls=bool(self.args.tls_cert))
        threading.Thread(target=self.job_timer, daemon=True).start()
        threading.Thread(target=self.retarget_timer, daemon=True).start()
        threading.Thread(target=self.control_then_wait, daemon=True).start()
        while True:
            sock, peer = listener.accept()
            threading.Thread(target=self.serve, args=(sock, peer), daemon=True).start()

    def control_then_wait(self):
        self.control()
        if self.args.exit_on_eof:
            os._exit(0)


def difficulty_value(text):
    """A difficulty as a number or a fraction such as 1/65536."""
    try:
        value = float(Fraction(text))
    except (ValueError, ZeroDivisionError):
        raise argparse.ArgumentTypeError("not a difficulty: " + text)
    if value <= 0:
        raise argparse.ArgumentTypeError("a difficulty is above 0")
    return value


def job_version_hex(text):
    """A job version as 8 hex digits."""
    if len(text) != 8 or any(c not in "0123456789abcdefABCDEF" for c in text):
        raise argparse.ArgumentTypeError("not 8 hex digits: " + text)
    return text.lower()


def parse_args(argv):
    p = argparse.ArgumentParser(description="local Stratum v1 test pool")
    p.add_argument("--play", default="generic", choices=sorted(PLAYS) + ["node"],
                   help="behave as this pool server (see the top of this file), or as "
                        "a node's JSON-RPC (see tools/testpool_node.py)")
    p.add_argument("--host", default="127.0.0.1", help="127.0.0.1 or ::1")
    p.add_argument("--port", type=int, default=3333, help="0 picks a free port")
    p.add_argument("--tls-cert", help="PEM certificate (chain): serve TLS")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    p.add_argument("--en1", help="extranonce1 hex (08000002)")
    p.add_argument("--en2-size", type=int, help="extranonce2 bytes (4)")
    p.add_argument("--distinct-en1", action="store_true",
                   help="each connection its own extranonce1: --en1 plus its number")
    p.add_argument("--difficulty", type=difficulty_value,
                   help="share difficulty, e.g. 0.0001 or 1/65536 (1)")
    p.add_argument("--no-set-difficulty", action="store_true",
                   help="never send mining.set_difficulty (shares are still judged "
                        "at --difficulty)")
    p.add_argument("--nbits", help="job nbits hex (1d00ffff)")
    p.add_argument("--job-version", default="20000000", type=job_version_hex,
                   help="the version every job carries, 8 hex digits (20000000)")
    p.add_argument("--branches", type=int, default=3, help="merkle branches per job")
    p.add_argument("--job-interval", type=float,
                   help="seconds between jobs (30; 0.05 for a fast-job run); "
                        "0 = one job per session")
    p.add_argument("--hang-up", action="append", default=[], metavar="METHOD",
                   help="close the connection on a request of this method (repeatable; "
                        "\"unknown\": any method the server does not know)")
    p.add_argument("--hash-zero-bits", type=int, default=32,
                   help="the datum play: leading zero bits a share's hash must have "
                        "before any later check (32, as the gateway; tests lower it)")
    p.add_argument("--keep-jobs", type=int, default=2,
                   help="jobs still accepted per connection (older ones are stale)")
    p.add_argument("--reject-worker", action="append", default=[],
                   help="refuse to authorize this worker (repeatable)")
    p.add_argument("--share-reply", default="accept", help="accept | reject:N | none")
    p.add_argument("--reject-shape", default="array", choices=["array", "false", "object"])
    p.add_argument("--suggest-reply", default="true", choices=["true", "error", "none"],
                   help="the generic pool's answer to mining.suggest_difficulty")
    p.add_argument("--early-notify", action="store_true",
                   help="send difficulty and job before the authorize answer")
    p.add_argument("--late-answers", type=float, default=0,
                   help="answer every other share (the 1st, 3rd, ...) this many seconds "
                        "late, so that later answers overtake it")
    p.add_argument("--early-lines", type=int, default=0,
                   help="extra notification lines before the authorize answer")
    p.add_argument("--manual", action="store_true",
                   help="answer nothing on its own; everything comes from control")
    p.add_argument("--quiet-lines", action="store_true",
                   help="log no recv and sent events, and no share events for valid "
                        "shares, which only the disconnect event counts (for floods)")
    p.add_argument("--exit-on-eof", action="store_true",
                   help="end when standard input closes")
    p.add_argument("--log", help="append events to this file instead of stdout")
    node = p.add_argument_group("--play node")
    node.add_argument("--chain", default="regtest", help="chain getblockchaininfo names")
    node.add_argument("--rpc-user", default="user", help="RPC user (user)")
    node.add_argument("--rpc-password", default="pass", help="RPC password (pass)")
    node.add_argument("--cookie", help="write a fresh cookie to this file and take only it")
    node.add_argument("--node-txs", type=int, default=0,
                      help="transactions in each template, witness and not in turn")
    node.add_argument("--expect-payout", help="output script hex the coinbase must pay")
    args = p.parse_args(argv)
    if args.play == "node":
        return args
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    for key, value in PLAYS[args.play].defaults.items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    return args


def run_node(args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import testpool_node
    out = open(args.log, "a", buffering=1) if args.log else sys.stdout
    lock = threading.Lock()

    def log(**fields):
        with lock:
            out.write(json.dumps(fields, separators=(",", ":"), sort_keys=True) + "\n")
            out.flush()
    testpool_node.run_node(args, log)


if __name__ == "__main__":
    try:
        args = parse_args(sys.argv[1:])
        if args.play == "node":
            run_node(args)
        Pool(args).run()
    except KeyboardInterrupt:
        pass
