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

The difficulty a share must meet is the lower of the one in force when its
job was sent and the one in force when the share arrives.

Demo:   python3 tools/testpool.py --port 3333 --difficulty 0.0001
        (then mine against 127.0.0.1:3333; events appear on standard output)

Events: one JSON object per line (compact, keys sorted) on standard output,
or appended to --log FILE.  Every event has "event"; the ones tests use:
  listening   host, port, tls                       (always the first line)
  connect     conn, peer, sni (server name sent by a TLS client, or null)
  tls_error   conn, error                           (TLS handshake failed)
  recv        conn, line       (every line received, exactly as received)
  bad_line    conn, line       (not JSON / no usable method)
  response    conn, id, result, error   (the miner's answer to a pool request)
  subscribe   conn, id, params
  authorize   conn, id, worker, password, accepted
  sent        conn, line       (every line sent, without its newline)
  share       conn, worker, job_id, en2, ntime, nonce, valid, reason,
              duplicate, stale, hash (hex, as a number), reply
  disconnect  conn
  refused     conn             (reset at once, see the "refuse" command)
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
  {"cmd":"refuse","mode":MODE}        new connections: "reset" (closed with
                                      a TCP reset at once, event "refused")
                                      or "none" (served again)
  {"cmd":"silent","on":BOOL}          stop (or resume) every automatic line
  {"cmd":"set","share_reply":MODE,"reject_shape":SHAPE}
                                      change the share answers (see below)
  {"cmd":"quit"}                      end the pool

Share answers (--share-reply): "accept" answers valid shares with true and
rejects the rest with the right code (21 stale/unknown job, 22 duplicate,
23 low difficulty, 24 unauthorized worker, 20 malformed) in the shape chosen
by --reject-shape: "array" ([code,"msg",null]), "false" ("result":false with
"reject-reason"), "object" ({"code":..,"message":..}). "reject:N" answers every
share with error N in that shape, "none" never answers.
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


def dsha(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def target_of(diff):
    d = Fraction(diff)
    if d <= 0:
        return DIFF1
    return DIFF1 * d.denominator // d.numerator


def header_of(job, en1, en2, ntime_hex, nonce):
    """The 80-byte header exactly as the miner assembles it."""
    coinbase = job["coinb1"] + en1 + en2 + job["coinb2"]
    root = dsha(coinbase)
    for branch in job["branches"]:
        root = dsha(root + branch)
    prev = job["prevhash"]
    prev_swapped = b"".join(prev[i:i + 4][::-1] for i in range(0, 32, 4))
    ntime = binascii.unhexlify(ntime_hex)[::-1]
    return (struct.pack("<I", int(job["version"], 16)) + prev_swapped + root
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
        self.en1 = pool.en1
        self.en2_size = pool.args.en2_size
        self.diff = pool.diff
        self.closed = False

    def send_bytes(self, data):
        with self.wlock:
            if self.closed:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def send(self, line):
        self.pool.log(event="sent", conn=self.cid, line=line)
        self.send_bytes(line.encode("utf-8", "surrogateescape") + b"\n")

    def send_json(self, obj):
        self.send(json.dumps(obj, separators=(",", ":")))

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
        self.seen = set()
        self.commands = 0
        self.refuse = "none"
        self.out = open(args.log, "a", buffering=1) if args.log else sys.stdout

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
            "id": job_id if job_id is not None else "%x" % seq,
            "prevhash": os.urandom(32),
            "coinb1": coinb1,
            "coinb2": coinb2,
            "branches": [os.urandom(32) for _ in range(count)],
            "version": "20000000",
            "nbits": self.args.nbits,
            "ntime": ntime if ntime is not None else "%08x" % int(time.time()),
            "en1": conn.en1,
            "en2_size": conn.en2_size,
            "diff": conn.diff,
        }
        conn.jobs.append(job)
        del conn.jobs[:-self.args.keep_jobs]
        params = [job["id"], job["prevhash"].hex(), coinb1.hex(), coinb2.hex(),
                  [b.hex() for b in job["branches"]], job["version"],
                  job["nbits"], job["ntime"], bool(clean)]
        conn.send_json({"id": None, "method": "mining.notify", "params": params})

    def send_difficulty(self, conn, value):
        conn.diff = value
        conn.send_json({"id": None, "method": "mining.set_difficulty",
                        "params": [value]})

    def job_timer(self):
        interval = self.args.job_interval
        while interval > 0:
            time.sleep(interval)
            if self.silent:
                continue
            for conn in self.live_conns():
                if conn.authorized:
                    self.new_job(conn)

    def live_conns(self, cid=None):
        with self.lock:
            conns = list(self.conns.values())
        return [c for c in conns if cid is None or c.cid == cid]

    # ---- requests ------------------------------------------------------
    def handle_line(self, conn, raw):
        line = raw.decode("utf-8", "surrogateescape")
        self.log(event="recv", conn=conn.cid, line=line)
        try:
            msg = json.loads(line)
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
            return
        if method == "mining.subscribe":
            self.on_subscribe(conn, rid, params)
        elif method == "mining.authorize":
            self.on_authorize(conn, rid, params)
        elif method == "mining.submit":
            self.on_submit(conn, rid, params)
        else:
            self.log(event="bad_line", conn=conn.cid, line=line)

    def on_subscribe(self, conn, rid, params):
        conn.subscribed = True
        self.log(event="subscribe", conn=conn.cid, id=rid, params=params)
        if self.silent:
            return
        details = [["mining.set_difficulty", "1"], ["mining.notify", "1"]]
        conn.send_json({"id": rid, "result": [details, conn.en1.hex(), conn.en2_size],
                        "error": None})

    def on_authorize(self, conn, rid, params):
        worker = params[0] if params and isinstance(params[0], str) else ""
        password = params[1] if len(params) > 1 else None
        accepted = worker not in self.args.reject_worker
        self.log(event="authorize", conn=conn.cid, id=rid, worker=worker,
                 password=password, accepted=accepted)
        if self.silent:
            return
        if not accepted:
            conn.send_json({"id": rid, "result": False,
                            "error": [24, "unauthorized worker", None]})
            return
        conn.authorized.add(worker)
        if self.args.early_notify:
            self.start_work(conn)
        for i in range(self.args.early_lines):
            conn.send_json({"id": None, "method": "client.show_message",
                            "params": ["early line %d" % i]})
        conn.send_json({"id": rid, "result": True, "error": None})
        if not self.args.early_notify:
            self.start_work(conn)

    def start_work(self, conn):
        self.send_difficulty(conn, conn.diff)
        self.new_job(conn)

    def check_share(self, conn, params):
        """(code or 0, reason, share fields) for one mining.submit."""
        fields = {"worker": None, "job_id": None, "en2": None, "ntime": None,
                  "nonce": None, "hash": None, "duplicate": False, "stale": False}
        if len(params) < 5 or not all(isinstance(p, str) for p in params[:5]):
            return 20, "malformed share", fields
        worker, job_id, en2_hex, ntime_hex, nonce_hex = params[:5]
        fields.update(worker=worker, job_id=job_id, en2=en2_hex, ntime=ntime_hex,
                      nonce=nonce_hex)
        if worker not in conn.authorized:
            return 24, "unauthorized worker", fields
        job = next((j for j in conn.jobs if j["id"] == job_id), None)
        if job is None:
            fields["stale"] = True
            return 21, "stale or unknown job", fields
        if len(en2_hex) != 2 * job["en2_size"] or len(ntime_hex) != 8 \
                or len(nonce_hex) != 8:
            return 20, "bad field length", fields
        try:
            en2 = binascii.unhexlify(en2_hex)
            nonce = int(nonce_hex, 16)
            header = header_of(job, job["en1"], en2, ntime_hex, nonce)
        except (ValueError, binascii.Error):
            return 20, "bad hex", fields
        digest = dsha(header)
        value = int.from_bytes(digest, "little")
        fields["hash"] = "%064x" % value
        key = (job_id, job["en1"], en2_hex.lower(), ntime_hex.lower(), nonce)
        if key in self.seen:
            fields["duplicate"] = True
            return 22, "duplicate share", fields
        self.seen.add(key)
        if value > target_of(min(job["diff"], conn.diff)):
            return 23, "low difficulty share", fields
        return 0, "", fields

    def on_submit(self, conn, rid, params):
        code, reason, fields = self.check_share(conn, params)
        valid = code == 0
        mode = self.share_reply
        if mode.startswith("reject:"):
            code = int(mode[7:])
            reason = REASONS.get(code, "rejected")
        reply = self.share_answer(rid, code, reason)
        self.log(event="share", conn=conn.cid, valid=valid, reason=reason,
                 reply=reply, **fields)
        if mode != "none" and not self.silent:
            conn.send_json(reply)

    def share_answer(self, rid, code, reason):
        if code == 0:
            return {"id": rid, "result": True, "error": None}
        shape = self.args.reject_shape
        if shape == "false":
            word = REJECT_WORDS.get(code, reason)
            return {"id": rid, "result": False, "error": None, "reject-reason": word}
        if shape == "object":
            return {"id": rid, "result": None, "error": {"code": code, "message": reason}}
        return {"id": rid, "result": None, "error": [code, reason, None]}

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
        self.log(event="connect", conn=cid, peer=str(peer[0]), sni=sni[0] if sni else None)
        try:
            buf = b""
            while True:
                try:
                    data = sock.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    self.handle_line(conn, raw)
        finally:
            with self.lock:
                self.conns.pop(cid, None)
            conn.close()
            self.log(event="disconnect", conn=cid)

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
            self.args.reject_shape = cmd.get("reject_shape", self.args.reject_shape)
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
            self.new_job(conn, cmd.get("job_id"), cmd.get("ntime"),
                         cmd.get("clean", True), cmd.get("branches"))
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
        listener.listen(16)
        self.log(event="listening", host=self.args.host,
                 port=listener.getsockname()[1], tls=bool(self.args.tls_cert))
        threading.Thread(target=self.job_timer, daemon=True).start()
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


def parse_args(argv):
    p = argparse.ArgumentParser(description="local Stratum v1 test pool")
    p.add_argument("--host", default="127.0.0.1", help="127.0.0.1 or ::1")
    p.add_argument("--port", type=int, default=3333, help="0 picks a free port")
    p.add_argument("--tls-cert", help="PEM certificate (chain): serve TLS")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    p.add_argument("--en1", default="08000002", help="extranonce1 hex")
    p.add_argument("--en2-size", type=int, default=4, help="extranonce2 bytes")
    p.add_argument("--difficulty", type=difficulty_value, default=1.0,
                   help="share difficulty, e.g. 0.0001 or 1/65536")
    p.add_argument("--nbits", default="1d00ffff", help="job nbits hex")
    p.add_argument("--branches", type=int, default=3, help="merkle branches per job")
    p.add_argument("--job-interval", type=float, default=30.0,
                   help="seconds between jobs (0.05 for a fast-job run); 0 = one job per session")
    p.add_argument("--keep-jobs", type=int, default=2,
                   help="jobs still accepted per connection (older ones are stale)")
    p.add_argument("--reject-worker", action="append", default=[],
                   help="refuse to authorize this worker (repeatable)")
    p.add_argument("--share-reply", default="accept", help="accept | reject:N | none")
    p.add_argument("--reject-shape", default="array", choices=["array", "false", "object"])
    p.add_argument("--early-notify", action="store_true",
                   help="send difficulty and job before the authorize answer")
    p.add_argument("--early-lines", type=int, default=0,
                   help="extra notification lines before the authorize answer")
    p.add_argument("--manual", action="store_true",
                   help="answer nothing on its own; everything comes from control")
    p.add_argument("--exit-on-eof", action="store_true",
                   help="end when standard input closes")
    p.add_argument("--log", help="append events to this file instead of stdout")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


if __name__ == "__main__":
    try:
        Pool(parse_args(sys.argv[1:])).run()
    except KeyboardInterrupt:
        pass
