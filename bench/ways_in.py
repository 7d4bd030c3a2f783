#!/usr/bin/env python3
"""Every way a large value gets into the program, tried on the real build.

Each row starts the built program (quorrin-headless, or quorrin under
xvfb-run for the window row) with a home folder of its own and its driver
socket in QUORRIN_DRIVER, sends it one kind of large input and measures:

  - the process's peak resident growth over its idle start (VmRSS sampled
    every 5 ms from a thread, and VmHWM reset through clear_refs),
  - what each line got back: answered, refused in words, closed without a
    word, or no answer,
  - where the row says so, the worst round trip of another client that
    sends small calls in a loop meanwhile.

It prints one table and PASS/FAIL against each row's bounds (peak growth
under 768 MiB, the other client's worst wait under 1 s, and the row's own
condition). Rows take up to a few GiB of the machine each; they run one
after another.

    bench/ways_in.py [--bin DIR] [--rows 1,2,6] [--rounds N]
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
PEAK_BOUND_MIB = 768
OTHER_BOUND_MS = 1000
BIG_LINE_NUMBERS = 30_000_000  # "0," each: a 60 MB line
VERSION = b'{"id":"v","cmd":"app_get_version"}\n'
MODEL = (b'"app_config":{"api":{"baseUrl":"http://h/v1",'
         b'"key":"sk-probe-123456789"},"model":{"defaultModel":"m1"}}')
MODEL_REPLY = {"apiKey": "sk-probe-123456789", "baseUrl": "http://h/v1",
               "model": "m1"}
REPLY_WAIT = 180.0


# --- texts -----------------------------------------------------------------

def numbers(count):
    """`count` one-digit numbers joined by commas, no brackets."""
    digits = b"0,1,2,3,4,5,6,7,8,9,"
    whole, rest = divmod(count, 10)
    return (digits * whole + digits[:2 * rest])[:-1]


def store_file(size):
    """The model settings beside a list of numbers, `size` bytes long."""
    head = b"{" + MODEL + b',"theme":"dark","large":['
    count = (size - len(head) - 2) // 2
    return head + numbers(count) + b"]}"


def many_small_settings():
    parts = [b"{" + MODEL]
    parts += [b',"setting-%d":%d' % (100_000 + i, i) for i in range(20_000)]
    return b"".join(parts) + b"}"


# --- the process -----------------------------------------------------------

def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class App:
    """The program under test, started with a fresh home folder."""

    def __init__(self, bindir, gtk=False, prepare=None):
        self.home = tempfile.mkdtemp(prefix="quorrin-ways-")
        self.sock = os.path.join(self.home, "driver.sock")
        self.data = os.path.join(self.home, ".local/share/io.quorrin.desktop")
        os.makedirs(os.path.join(self.home, "tmp"))
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        if prepare:
            prepare(self)
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY",
                            "WAYLAND_DISPLAY")}
        env.update(HOME=self.home, QUORRIN_DRIVER=self.sock,
                   TMPDIR=os.path.join(self.home, "tmp"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        self.out = open(os.path.join(self.home, "output.txt"), "wb")
        name = "quorrin" if gtk else "quorrin-headless"
        self.binary = os.path.realpath(os.path.join(bindir, name))
        if gtk:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(
                self.home, "no-bus")
            argv = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
                    self.binary]
        else:
            argv = [self.binary]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.gtk = gtk
        self.pid = self.proc.pid

    def wait_ready(self, limit=60.0):
        """Waits for the first answer on the socket; seconds from start."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended during start-up:\n" +
                                   self.output())
            if os.path.exists(self.sock):
                try:
                    c = Client(self.sock)
                    reply = c.call(VERSION, 30)
                    c.close()
                    if reply.kind == "answered":
                        took = time.monotonic() - self.started
                        if self.gtk:
                            self.pid = self._program_pid()
                        return took
                except OSError:
                    pass
            time.sleep(0.005)
        raise RuntimeError("no answer on the driver socket")

    def _program_pid(self):
        # xvfb-run, its X server and the program share one process group.
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if (os.getpgid(int(name)) == self.proc.pid and
                        os.readlink(f"/proc/{name}/exe") == self.binary):
                    return int(name)
            except OSError:
                continue
        raise RuntimeError("the program is not among xvfb-run's processes")

    def rss(self):
        return status_kib(self.pid, "VmRSS") * 1024

    def reset_peak(self):
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    def hwm(self):
        return status_kib(self.pid, "VmHWM") * 1024

    def terminate(self, wait=20.0):
        """SIGTERM to the program; its exit code (xvfb-run passes the
        program's on), None when it did not end within `wait`."""
        os.kill(self.pid, signal.SIGTERM)
        try:
            return self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        self.out.flush()
        with open(os.path.join(self.home, "output.txt"), "rb") as f:
            return f.read()[-2000:].decode(errors="replace")

    def log_lines(self, word):
        """The program's log lines that hold `word`."""
        found = []
        for path in (os.path.join(self.home, "output.txt"),
                     os.path.join(self.data, "logs", "quorrin.log")):
            try:
                with open(path, "rb") as f:
                    text = f.read().decode(errors="replace")
            except OSError:
                continue
            found += [line for line in text.splitlines() if word in line]
        return found

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Peak:
    """The process's peak resident growth over its resident size at entry."""

    def __init__(self, app):
        self.app = app

    def __enter__(self):
        self.base = self.app.rss()
        self.app.reset_peak()
        self.top = self.base
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        return self

    def _watch(self):
        while not self.stop.is_set():
            self.top = max(self.top, self.app.rss())
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.top = max(self.top, self.app.hwm())
        self.mib = max(0, self.top - self.base) / MIB
        return False


# --- clients ---------------------------------------------------------------

class Reply:
    def __init__(self, kind, text=""):
        self.kind = kind  # answered, refused, closed, no answer
        self.text = text

    def value(self):
        try:
            return json.loads(self.text)
        except ValueError:
            return None

    def short(self):
        if self.kind == "refused":
            v = self.value()
            if isinstance(v, dict):
                return "refused: " + str(v.get("err"))[:150]
            m = re.search(r'"err":"(.*)"\}$', self.text)
            return "refused: " + (m.group(1) if m else self.text)[:150]
        if self.kind == "answered":
            return "answered"
        return self.kind


class Client:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""
        self.eof = False

    def send(self, data):
        """Sends all of `data`; False when the program closed first."""
        try:
            self.s.sendall(data)
            return True
        except OSError:
            return False

    def half_close(self):
        try:
            self.s.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def read_line(self, timeout=REPLY_WAIT, keep=1 << 24):
        """The next line that is not an event, as a Reply. Only the first
        `keep` bytes of a long line are kept."""
        end = time.monotonic() + timeout
        while True:
            head, tail, total, ended = b"", b"", 0, False
            while not ended:
                nl = self.buf.find(b"\n")
                part = self.buf if nl < 0 else self.buf[:nl]
                head += part[:max(0, keep - len(head))]
                tail = (tail + part[-4096:])[-4096:]
                total += len(part)
                self.buf = b"" if nl < 0 else self.buf[nl + 1:]
                if nl >= 0:
                    break
                left = end - time.monotonic()
                if left <= 0:
                    return Reply("no answer")
                if self.eof:
                    return Reply("closed")
                self.s.settimeout(left)
                try:
                    data = self.s.recv(1 << 20)
                except socket.timeout:
                    return Reply("no answer")
                except OSError:
                    data = b""
                if not data:
                    self.eof = True
                    # A last line without its newline still counts.
                    ended = total > 0
                    if not ended:
                        return Reply("closed")
                self.buf = data
            text = head.decode(errors="replace")
            if text.startswith('{"event"'):
                continue
            if total <= keep:
                v = Reply("", text).value()
                refused = isinstance(v, dict) and "err" in v
            else:
                # Only its ends were kept: an error is the last member.
                last = tail.decode(errors="replace")
                refused = text.startswith('{"err"') or re.search(
                    r'"err":"(?:[^"\\]|\\.)*"\}$', last) is not None
                text = text[:2000] + " ... " + last
            return Reply("refused" if refused else "answered", text)

    def call(self, line, timeout=REPLY_WAIT, keep=1 << 24):
        # A line refused before it was read whole may still have its words.
        sent = self.send(line)
        return self.read_line(timeout if sent else 5.0, keep)

    def closed_after(self, timeout=10.0):
        """True when the program ends the connection within `timeout`."""
        self.s.settimeout(timeout)
        try:
            while True:
                if not self.s.recv(1 << 20):
                    return True
        except (socket.timeout, OSError):
            return False

    def close(self):
        self.s.close()


# The other client runs in a process of its own, so that the threads that
# send a row's large lines (and this script's own lock) never delay its
# calls: what it measures is the program's wait alone.
PINGER = r"""
import json, select, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(60)
line = sys.argv[2].encode() + b"\n"
times, failed, buf = [], None, b""
print("ready", flush=True)
while failed is None and not select.select([sys.stdin], [], [], 0)[0]:
    t0 = time.monotonic()
    s.sendall(line)
    try:
        while b"\n" not in buf:
            got = s.recv(65536)
            if not got:
                failed = "closed"
                break
            buf += got
    except socket.timeout:
        failed = "no answer"
    if failed is None:
        reply, buf = buf.split(b"\n", 1)
        if b'"ok"' not in reply:
            failed = "refused"
        times.append(time.monotonic() - t0)
    time.sleep(0.005)
print(json.dumps({"times": times, "failed": failed}), flush=True)
"""


class Other:
    """Another client sending small calls in a loop; its worst round trip."""

    def __init__(self, app):
        self.sock = app.sock
        self.times = []
        self.failed = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", PINGER, self.sock,
             VERSION.decode().strip()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()  # "ready"
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.wait()
        try:
            got = json.loads(out)
            self.times, self.failed = got["times"], got["failed"]
        except ValueError:
            self.failed = "no report"
        return False

    @property
    def worst(self):
        return max(self.times, default=0.0)

    def ms(self):
        return self.worst * 1000

    def ok(self):
        return self.failed is None and self.ms() < OTHER_BOUND_MS


def in_parallel(fns):
    """Runs each function on a thread of its own; their results in order."""
    out = [None] * len(fns)

    def run(i, fn):
        try:
            out[i] = fn()
        except Exception as e:  # a row's failure is a result
            out[i] = Reply("error", repr(e))
    threads = [threading.Thread(target=run, args=(i, f))
               for i, f in enumerate(fns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


# --- a local HTTP server -----------------------------------------------------

class Server:
    """127.0.0.1, a free port: /body answers `body` as JSON, /hang never
    answers."""

    def __init__(self, body=b"[]"):
        self.requests = 0
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.requests += 1
                if self.path.startswith("/hang"):
                    outer.release.wait()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                view = memoryview(body)
                try:
                    for i in range(0, len(body), 1 << 20):
                        self.wfile.write(view[i:i + (1 << 20)])
                except OSError:
                    pass

            do_POST = do_GET

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def wait_requests(self, n, limit=30.0):
        end = time.monotonic() + limit
        while self.requests < n and time.monotonic() < end:
            time.sleep(0.01)
        return self.requests >= n

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def fetch_line(ident, url):
    return json.dumps({"id": ident, "cmd": "api_fetch",
                       "args": {"url": url}}).encode() + b"\n"


# --- rows ------------------------------------------------------------------

class Result:
    def __init__(self, name):
        self.name = name
        self.peak = None
        self.other = None
        self.outcomes = []
        self.checks = []  # (what, held)
        self.notes = []

    def check(self, what, held):
        self.checks.append((what, bool(held)))

    def passed(self):
        ok = all(h for _, h in self.checks)
        if self.peak is not None:
            ok = ok and self.peak < PEAK_BOUND_MIB
        if self.other is not None:
            ok = ok and self.other.ok()
        return ok


def note_closed(app, res):
    """Adds the log's word for a connection it closed, when a line of the
    row was closed without an answer."""
    if any("closed" in o or "no answer" in o for o in res.outcomes):
        seen = set()
        for line in app.log_lines("closed"):
            text = line.split("] ", 1)[-1][-120:]
            if text not in seen:
                seen.add(text)
                res.notes.append("log: " + text)


def started(bindir, gtk=False, prepare=None):
    app = App(bindir, gtk, prepare)
    try:
        app.wait_ready(120 if gtk else 60)
    except Exception:
        app.close()
        raise
    time.sleep(0.3)  # idle
    return app


def words_or_answer(reply):
    return reply.kind in ("answered", "refused")


def row_unfinished_lines(bindir, res):
    """Four unfinished 60 MB arrays at once: two end with a newline, two
    with the sender's half-close mid-array."""
    text = b"[" + numbers(BIG_LINE_NUMBERS)  # its last ] never comes
    app = started(bindir)
    try:
        def line(half_close):
            def go():
                c = Client(app.sock)
                if not c.send(text):
                    return c.read_line(5.0)
                if half_close:
                    c.half_close()
                else:
                    c.send(b"\n")
                r = c.read_line()
                if half_close and words_or_answer(r):
                    if not c.closed_after():
                        r.kind = "kept open"
                c.close()
                return r
            return go
        with Peak(app) as peak, Other(app) as other:
            replies = in_parallel([line(False), line(False), line(True),
                                   line(True)])
        res.peak, res.other = peak.mib, other
        for r, how in zip(replies, ["newline", "newline", "half-close",
                                    "half-close"]):
            res.outcomes.append(how + ": " + r.short())
            res.check(how + " answered in words", words_or_answer(r))
        note_closed(app, res)
    finally:
        app.close()


def row_long_strings(bindir, res):
    """Eight lines at once, each one 60 MB string."""
    pad = b"a" * 60_000_000
    app = started(bindir)
    try:
        # Made before the row starts, so that the eight go out at once.
        texts = [b'{"id":%d,"cmd":"app_get_version","args":{"x":"' % i + pad +
                 b'"}}\n' for i in range(8)]

        def line(i):
            def go():
                c = Client(app.sock)
                r = c.call(texts[i])
                c.close()
                return r
            return go
        with Peak(app) as peak, Other(app) as other:
            replies = in_parallel([line(i) for i in range(8)])
        res.peak, res.other = peak.mib, other
        for r in replies:
            res.outcomes.append(r.short())
            res.check("answered in words", words_or_answer(r))
        note_closed(app, res)
    finally:
        app.close()


def row_refused_verb_id(bindir, res):
    """A verb refused for its `driver` field, its id 24 million numbers."""
    line = b'{"id":[' + numbers(24_000_000) + b'],"driver":5}\n'
    app = started(bindir)
    try:
        with Peak(app) as peak:
            c = Client(app.sock)
            r = c.call(line)
            after = c.call(VERSION, 60)
            c.close()
        res.peak = peak.mib
        res.outcomes += [r.short(), "next call: " + after.short()]
        res.check("refused in words", r.kind == "refused")
        res.check("connection serves on", after.kind == "answered")
    finally:
        app.close()


def row_api_fetch(bindir, res):
    """Three api_fetch calls at once, each answered by a 57 MiB JSON body."""
    body = b"[" + numbers((57 * MIB - 2) // 2) + b"]"
    server = Server(body)
    app = started(bindir)
    try:
        def one(i):
            def go():
                c = Client(app.sock)
                r = c.call(fetch_line(i, server.url + "/body"))
                c.close()
                return r
            return go
        with Peak(app) as peak:
            replies = in_parallel([one(i) for i in range(3)])
        res.peak = peak.mib
        for r in replies:
            v = r.value() or {}
            ok = v.get("ok") if isinstance(v.get("ok"), dict) else None
            if r.kind == "answered" and ok is None:
                # Only the reply's head was kept: say what it starts with.
                res.outcomes.append("answered: " + r.text[:50])
                res.check("answered", True)
            elif ok is not None:
                res.outcomes.append("ok false: " + str(ok.get("error"))[:60])
                res.check("ok false in words", bool(ok.get("error")))
            else:
                res.outcomes.append(r.short())
                res.check("answered in words", r.kind == "refused")
    finally:
        app.close()
        server.close()


def row_chooser(bindir, res):
    """The chooser verb with 3.3 million paths."""
    paths = b",".join(b'"/p/%d"' % i for i in range(3_300_000))
    line = b'{"id":1,"driver":"chooser","answer":[' + paths + b']}\n'
    del paths
    app = started(bindir)
    try:
        with Peak(app) as peak, Other(app) as other:
            c = Client(app.sock)
            r = c.call(line)
            c.close()
        res.peak, res.other = peak.mib, other
        res.outcomes.append(r.short())
        res.check("answered in words", words_or_answer(r))
    finally:
        app.close()


def put_store(app, text):
    os.makedirs(app.data, mode=0o700, exist_ok=True)
    with open(os.path.join(app.data, "store.json"), "wb") as f:
        f.write(text)
    os.chmod(os.path.join(app.data, "store.json"), 0o600)


def replace_store(app, text):
    tmp = os.path.join(app.data, "edited.json")
    with open(tmp, "wb") as f:
        f.write(text)
    os.rename(tmp, os.path.join(app.data, "store.json"))


def model_answered(app):
    c = Client(app.sock)
    r = c.call(b'{"id":2,"cmd":"get_api_config"}\n', 60)
    c.close()
    v = r.value() or {}
    return v.get("ok") == MODEL_REPLY, r


def set_aside_holds_large(app):
    for name in os.listdir(app.data):
        if name.startswith("store.json.set-aside-"):
            with open(os.path.join(app.data, name), "rb") as f:
                if b'"large":[' in f.read():
                    return True
    return False


def row_settings(bindir, res):
    """(a) a 57 MB store.json at start against a fresh home; (b) the same
    file written while the program runs; (c) a file past its bound with
    20,000 small settings."""
    large = store_file(57_000_000)
    # (a)
    fresh = App(bindir)
    try:
        fresh_s = fresh.wait_ready()
        fresh_ok, _ = model_answered(fresh)
        fresh_hwm = fresh.hwm()
    finally:
        fresh.close()
    app = App(bindir, prepare=lambda a: put_store(a, large))
    try:
        large_s = app.wait_ready()
        model, reply = model_answered(app)
        growth = max(0, app.hwm() - fresh_hwm) / MIB
        aside = set_aside_holds_large(app)
    finally:
        app.close()
    res.peak = growth
    res.outcomes.append("(a) first answer %.2f s (fresh %.2f s)" %
                        (large_s, fresh_s))
    res.check("(a) start within 1.5 s of a fresh home's",
              large_s - fresh_s < 1.5)
    res.outcomes.append("(a) get_api_config " +
                        ("as stored" if model else reply.text[:60]))
    res.check("(a) model settings as stored", model)
    res.outcomes.append("(a) large value set aside" if aside
                        else "(a) large value not in a set-aside file")
    res.check("(a) set aside", aside)
    # (b)
    app = App(bindir, prepare=lambda a: put_store(
        a, b"{" + MODEL + b',"theme":"dark"}'))
    try:
        app.wait_ready()
        calls = [
            b'{"id":3,"cmd":"store_get","args":{"key":"theme"}}\n',
            b'{"id":4,"cmd":"get_api_config"}\n',
            b'{"id":5,"cmd":"check_api_config","args":{"options":{}}}\n',
            b'{"id":6,"cmd":"store_set","args":{"key":"w","value":1}}\n',
        ]
        c = Client(app.sock)
        worst = 0.0
        with Other(app) as other:
            for line in calls:
                replace_store(app, large)
                t0 = time.monotonic()
                r = c.call(line, 60)
                took = time.monotonic() - t0
                worst = max(worst, took)
                res.outcomes.append("(b) %s %.0f ms %s" % (
                    json.loads(line)["cmd"], took * 1000, r.short()))
                res.check("(b) answered", words_or_answer(r))
        c.close()
        res.other = other
        res.check("(b) every settings call under 1 s", worst < 1.0)
    finally:
        app.close()
    # (c)
    app = App(bindir, prepare=lambda a: put_store(a, many_small_settings()))
    try:
        app.wait_ready()
        model, reply = model_answered(app)
    finally:
        app.close()
    res.outcomes.append("(c) get_api_config " +
                        ("as stored" if model else reply.text[:80]))
    res.check("(c) model settings as stored", model)


DRIVER_VERBS = [
    {"driver": "windows"},
    {"driver": "badge"},
    {"driver": "theme"},
    {"driver": "fetch", "url": "quorrin://localhost/"},
    {"driver": "chooser", "answer": None},
    {"driver": "second-launch", "args": ["quorrin"], "cwd": "/"},
    {"driver": "close", "label": "LABEL"},
    {"driver": "tray-click"},
    {"driver": "tray-item", "item": "open"},
    {"driver": "fullscreen", "label": "LABEL", "on": False},
    {"driver": "eval", "label": "LABEL", "script": "1"},
    {"driver": "screenshot", "label": "LABEL", "path": "/dev/null"},
    {"attach": "LABEL"},
]


def row_verbs(bindir, res):
    """Every driver verb in a line of 1.05 MB (padded with a member)."""
    size = 1_050_000
    app = started(bindir)
    try:
        c = Client(app.sock)
        label = c.call(b'{"id":"w","driver":"windows"}\n', 60).value()
        label = label["ok"][0]["label"]
        c.close()
        with Peak(app) as peak:
            for verb in DRIVER_VERBS:
                request = {k: label if v == "LABEL" else v
                           for k, v in dict(verb, id=1).items()}
                head = json.dumps(request)[:-1].encode() + b',"pad":"'
                line = head + b"x" * (size - len(head) - 3) + b'"}\n'
                c = Client(app.sock)
                r = c.call(line, 60)
                c.close()
                name = verb.get("driver", "attach")
                res.outcomes.append(name + ": " + r.short())
                res.check(name + " answered", words_or_answer(r))
        res.peak = peak.mib
    finally:
        app.close()


def row_sigterm(bindir, res):
    """SIGTERM while four 60 MB lines are parsed, with a parked api_fetch
    and a few other open calls."""
    big = numbers(BIG_LINE_NUMBERS)
    server = Server()
    app = started(bindir)
    db = os.path.join(app.data, "vantorel.sqlite")
    try:
        parked = Client(app.sock)
        parked.send(fetch_line("parked", server.url + "/hang") +
                    fetch_line("parked-2", server.url + "/hang"))
        server.wait_requests(2)
        sent = threading.Barrier(5)

        def one(i):
            def go():
                c = Client(app.sock)
                ok = c.send(b'{"id":%d,"cmd":"app_get_version","args":{"v":['
                            % i + big + b"]}}\n")
                try:
                    sent.wait(60)
                except threading.BrokenBarrierError:
                    pass
                r = c.read_line(60) if ok else Reply("closed")
                c.close()
                return r
            return go
        with Peak(app) as peak:
            results = [None]

            def lines():
                results[0] = in_parallel([one(i) for i in range(4)])
            t = threading.Thread(target=lines)
            t.start()
            try:
                sent.wait(60)
            except threading.BrokenBarrierError:
                pass
            time.sleep(0.05)  # the last one's bytes are being parsed
            code = app.terminate()
            t.join()
        res.peak = peak.mib
        for r in results[0]:
            res.outcomes.append("line: " + r.short())
            res.check("line answered in words", words_or_answer(r))
        for _ in range(2):
            r = parked.read_line(10)
            res.outcomes.append("parked fetch: " + r.short())
            res.check("open call answered in words", words_or_answer(r))
        parked.close()
        res.outcomes.append("exit code %s" % code)
        res.check("exit code 0", code == 0)
        try:
            con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
            whole = con.execute("PRAGMA integrity_check").fetchone()[0]
            con.close()
        except sqlite3.Error as e:
            whole = str(e)
        res.outcomes.append("database: " + whole)
        res.check("database whole", whole == "ok")
    finally:
        app.close()
        server.close()


def row_parked_id(bindir, res):
    """A parked api_fetch whose id holds 16 million numbers; once its id is
    freed, another client's line of 30 million numbers is taken."""
    server = Server()
    app = started(bindir)
    try:
        with Peak(app) as peak:
            parked = Client(app.sock)
            parked.send(b'{"id":[' + numbers(16_000_000) +
                        b'],"cmd":"api_fetch","args":{"url":"' +
                        server.url.encode() + b'/hang"}}\n')
            reached = server.wait_requests(1, 60)
            time.sleep(2.0)  # its id goes to the reclaimer meanwhile
            c = Client(app.sock)
            r = c.call(b'{"id":2,"cmd":"app_get_version","args":{"v":[' +
                       numbers(BIG_LINE_NUMBERS) + b"]}}\n")
            c.close()
            parked.close()
        res.peak = peak.mib
        res.outcomes.append("fetch reached the server" if reached
                            else "fetch never reached the server")
        res.outcomes.append("30M-number line: " + r.short())
        res.check("parked fetch reached the server", reached)
        res.check("30M-number line taken", r.kind == "answered")
    finally:
        app.close()
        server.close()


def row_gtk_invoke(bindir, res):
    """The window: a page's invoke of 30 million numbers, run through the
    driver's eval."""
    if not shutil.which("xvfb-run"):
        res.notes.append("xvfb-run is not installed")
        res.check("xvfb-run present", False)
        return
    app = started(bindir, gtk=True)
    try:
        c = Client(app.sock)
        windows = c.call(b'{"id":"w","driver":"windows"}\n', 60).value()
        label = windows["ok"][0]["label"]

        def ev(script, timeout=60):
            return c.call(json.dumps({"id": "e", "driver": "eval",
                                      "label": label,
                                      "script": script}).encode() + b"\n",
                          timeout)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            v = ev("document.readyState === 'complete' && "
                   "!!window.__QUORRIN__").value() or {}
            if v.get("ok") is True:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        script = (
            "(async () => {"
            "  const n = new Array(%d).fill(0);"
            "  try { await window.__QUORRIN__.invoke('app_get_version', {n});"
            "        return 'resolved'; }"
            "  catch (e) { return 'rejected: ' + String(e); }"
            "})()" % BIG_LINE_NUMBERS)
        with Peak(app) as peak, Other(app) as other:
            r = ev(script, REPLY_WAIT)
        c.close()
        res.peak, res.other = peak.mib, other
        v = r.value() or {}
        res.outcomes.append("invoke: " + str(v.get("ok", r.short()))[:70])
        res.check("invoke answered in words",
                  isinstance(v.get("ok"), str))
    finally:
        app.close()


ROWS = {
    "1": ("four unfinished 60 MB lines", row_unfinished_lines),
    "2": ("eight 60 MB strings", row_long_strings),
    "3": ("refused verb, 24M-number id", row_refused_verb_id),
    "4": ("three api_fetch of 57 MiB", row_api_fetch),
    "5": ("chooser, 3.3M paths", row_chooser),
    "6": ("57 MB store.json", row_settings),
    "7": ("verbs in a 1.05 MB line", row_verbs),
    "8": ("SIGTERM mid-parse", row_sigterm),
    "9": ("parked 16M-number id", row_parked_id),
    "10": ("GTK page invoke, 30M", row_gtk_invoke),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default="build")
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--rounds", type=int, default=1)
    opts = ap.parse_args()
    picked = [r.strip() for r in opts.rows.split(",") if r.strip()]
    for r in picked:
        if r not in ROWS:
            ap.error("no row %s (rows: %s)" % (r, ", ".join(ROWS)))
    results = []
    for rnd in range(opts.rounds):
        for key in picked:
            name, fn = ROWS[key]
            res = Result("%s %s" % (key, name))
            t0 = time.monotonic()
            try:
                fn(opts.bin, res)
            except Exception as e:
                res.notes.append("error: %r" % e)
                res.check("ran", False)
            res.notes.append("%.0f s" % (time.monotonic() - t0))
            results.append(res)
            print_row(res)
            sys.stdout.flush()
    failed = sum(not r.passed() for r in results)
    print("\n%d of %d rows passed" % (len(results) - failed, len(results)))
    return 1 if failed else 0


HEADER = "%-34s %9s %9s  %s" % ("row", "peak MiB", "other ms", "result")


def print_row(res):
    if not getattr(print_row, "headed", False):
        print(HEADER)
        print("-" * len(HEADER))
        print_row.headed = True
    peak = "-" if res.peak is None else "%.0f" % res.peak
    other = "-"
    if res.other is not None:
        other = "%.0f" % res.other.ms()
        if res.other.failed:
            other += " (" + res.other.failed + ")"
        t = sorted(res.other.times)
        if t:
            res.notes.append("other client: %d calls, median %.1f ms, "
                             "worst %.0f ms" % (len(t), t[len(t) // 2] * 1000,
                                                t[-1] * 1000))
    print("%-34s %9s %9s  %s" % (res.name, peak, other,
                                 "PASS" if res.passed() else "FAIL"))
    for o in res.outcomes:
        print("%36s %s" % ("", o))
    for what, held in res.checks:
        if not held:
            print("%36s not held: %s" % ("", what))
    for n in res.notes:
        print("%36s %s" % ("", n))


if __name__ == "__main__":
    sys.exit(main())
