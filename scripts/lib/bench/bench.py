#!/usr/bin/python3
"""Measures the client against its references, each row alternating A B A B in one run.

Run by scripts/bench inside a private D-Bus session with a throw-away keyring. Everything it
starts (a virtual X server, the development backend, the tunnel helper, the client, the
reference window) is its own and is ended before it returns.
"""
import argparse
import json
import os
import re
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from Xlib import X, display as xdisplay, protocol
from Xlib.ext import xtest

CLK_TCK = os.sysconf("SC_CLK_TCK")
LOG_LINE = re.compile(r"^\s*(\d+)\.(\d+) (\S+): (.*)$")
TIMING_RULES = "vant.timing.debug=true;qt.scenegraph.time.renderloop.debug=true"
# While idle CPU is measured only the client's own frame stamps are on: Qt's render loop timing
# formats a log line per frame and reads the clock as local time (a stat of /etc/localtime per
# frame), about 0.5 % of a core at 20 frames/s that is the measurement's, not the client's.
IDLE_RULES = "vant.timing.debug=true"
WINDOW = (1024, 680)
# A window's pixels count as the screen's content (not only the backdrop) from this many
# pixels whose green channel reaches BRIGHT (its top bit): the texts and the accent are that
# light, the backdrop (gradient, aurora, grain, rings) stays far below it.
BRIGHT = 128
CONTENT_PIXELS = 30


def say(*args):
    print(*args, file=sys.stderr, flush=True)


def machine_load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------------------------------------
# Processes and their time stamps


class Traced:
    """A process whose stderr carries time-stamped log lines ("%{time boot}", in ms)."""

    def __init__(self, argv, env, name, cwd=None):
        self.name = name
        self.log = tempfile.NamedTemporaryFile(prefix=f"bench-{name}-", suffix=".log", delete=False)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=self.log, cwd=cwd,
                                     start_new_session=True)

    def lines(self):
        with open(self.log.name, errors="replace") as f:
            for raw in f:
                m = LOG_LINE.match(raw)
                if m:
                    yield int(m.group(1)) + int(m.group(2)) / 1000.0, m.group(3), m.group(4)

    def stamps(self, pattern, after=0.0):
        rx = re.compile(pattern)
        return [(t, msg) for t, cat, msg in self.lines() if cat == "vant.timing" and t >= after and rx.search(msg)]

    def wait_for(self, pattern, timeout, after=0.0):
        """The first stamp matching pattern (at or after `after`), waited for; None on time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.stamps(pattern, after)
            if found:
                return found[0]
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} ended early ({self.proc.returncode}); log {self.log.name}")
            time.sleep(0.02)
        return None

    def first_frame_after(self, t, timeout=10):
        found = self.wait_for(r"^frame", timeout, after=t)
        return found[0] if found else None

    def messages(self, last=12):
        """The last of the process's own messages (everything but the time stamps), for a failure's text."""
        found = [f"{cat}: {msg}" for t, cat, msg in self.lines()
                 if cat != "vant.timing" and not cat.startswith("qt.scenegraph")]
        return found[-last:]

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime, all threads

    def frames_between(self, a, b):
        return len([1 for t, cat, msg in self.lines() if cat == "vant.timing" and msg.startswith("frame") and a <= t <= b])

    def render_breakdown(self):
        for t, cat, msg in self.lines():
            if cat == "qt.scenegraph.time.renderloop" and "frame rendered" in msg and "sync=0, render=0, swap=0" not in msg:
                return msg.split("frame rendered ", 1)[1]
        return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.unlink(self.log.name)


def pss_kib(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                values[parts[0][:-1]] = int(parts[1])
    return values.get("Pss", 0), values.get("Rss", 0)


# ---------------------------------------------------------------------------------------------
# The X server and the few things done to windows


class Display:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "2560x1600x24", "-nolisten", "tcp"],
                                     pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()
        self.x = xdisplay.Display(self.name)

    def window(self, title, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for w in self.x.screen().root.query_tree().children:
                try:
                    if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable:
                        return w
                except Exception:
                    pass
            time.sleep(0.05)
        raise RuntimeError(f"no window titled {title}")

    def close(self, window):
        """Asks the window to close, as a window manager's close button does."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.x.flush()

    def unmap(self, window):
        window.unmap()
        self.x.flush()

    def click(self, window, x, y):
        origin = window.translate_coords(self.x.screen().root, 0, 0)
        xtest.fake_input(self.x, X.MotionNotify, x=x - origin.x, y=y - origin.y)
        self.x.sync()
        time.sleep(0.05)
        t = time.monotonic()
        xtest.fake_input(self.x, X.ButtonPress, 1)
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.x.sync()
        return t

    def stop(self):
        self.x.close()
        self.proc.terminate()
        self.proc.wait()


class PixelWatch:
    """Reads a window's pixels from the X server over and over (on a connection of its own, in
    a thread) from the moment it is made: when the window first showed painted pixels, when it
    first showed the screen's content, and when each new picture appeared."""

    def __init__(self, display_name, title, started):
        self.title = title
        self.started = started
        self.pictures = []  # (time, painted, bright pixels) of each picture that differs from the last
        self.polls = 0
        self._last_poll = started
        self._stop = threading.Event()
        self._x = xdisplay.Display(display_name)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _find(self):
        for w in self._x.screen().root.query_tree().children:
            try:
                if w.get_wm_name() == self.title and w.get_attributes().map_state == X.IsViewable:
                    return w
            except Exception:
                pass
        return None

    def _run(self):
        window, size = None, None
        last = None
        while not self._stop.is_set():
            try:
                if window is None:
                    window = self._find()
                    if window is None:
                        time.sleep(0.002)
                        continue
                    g = window.get_geometry()
                    size = (g.width, g.height)
                # Two small reads a poll: the pixels of a patch in the middle (a first frame
                # paints the whole window), and one bit a pixel of the whole window: the top bit
                # of green (BRIGHT), which only the texts and the accent reach.
                patch = window.get_image(size[0] // 2 - 16, size[1] // 2 - 16, 32, 32, X.ZPixmap, 0xFFFFFF).data
                bits = window.get_image(0, 0, size[0], size[1], X.XYPixmap, 0x008000).data
            except Exception:
                window = None
                continue
            t = time.monotonic()
            self.polls += 1
            self._last_poll = t
            digest = hash((patch, bits))
            if digest == last:
                continue
            last = digest
            # 32 bits a pixel: blue, green, red, unused.
            painted = any(patch[i::4].strip(b"\0") for i in range(3))
            self.pictures.append((t, painted, int.from_bytes(bits, "big").bit_count()))

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._x.close()

    def first_painted(self):
        return next((t - self.started for t, painted, _ in self.pictures if painted), None)

    def first_content(self):
        return next((t - self.started for t, _, n in self.pictures if n >= CONTENT_PIXELS), None)

    def first_picture_after(self, moment):
        """Seconds after the start to the first new picture read at or after `moment` (a monotonic time)."""
        return next((t - self.started for t, _, _ in self.pictures if t >= moment), None)

    def resolution(self):
        """The mean time between two reads of the pixels, in seconds."""
        return (self._last_poll - self.started) / self.polls if self.polls else None


# ---------------------------------------------------------------------------------------------
# Statistics and the table


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"min": min(values), "median": statistics.median(values), "max": max(values), "runs": values}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, key, title, unit, figure, reference, target, target_kind, note="", extra=None):
        """target_kind: "ratio" (figure/reference ≤ target), "absolute" (figure ≤ target),
        "budget" (figure ≤ reference + target), or None (information only). `extra`: figures
        shown beside the reference but never judged, {label: figure}."""
        fig = summary(figure) if isinstance(figure, list) else figure
        ref = summary(reference) if isinstance(reference, list) else reference
        fm = fig["median"] if isinstance(fig, dict) else fig
        rm = ref["median"] if isinstance(ref, dict) else ref
        ratio = fm / rm if fm is not None and rm not in (None, 0) else None
        met = None
        if fm is not None and target is not None:
            if target_kind == "ratio":
                met = ratio is not None and ratio <= target
            elif target_kind == "absolute":
                met = fm <= target
            elif target_kind == "budget":
                met = rm is not None and fm <= rm + target
        extra = {label: summary(v) if isinstance(v, list) else v for label, v in (extra or {}).items()}
        self.rows.append({"key": key, "title": title, "unit": unit, "figure": fig, "reference": ref, "ratio": ratio,
                          "target": target, "target_kind": target_kind, "met": met, "note": note, "extra": extra})

    def skip(self, key, title, why):
        self.rows.append({"key": key, "title": title, "skipped": why, "met": None})

    def text(self):
        def fmt(v, unit):
            if v is None:
                return "—"
            if isinstance(v, dict):
                return f"{v['median']:.3g} {unit} ({v['min']:.3g}–{v['max']:.3g})"
            return f"{v:.3g} {unit}"

        out = [f"{'row':58} {'client (median, min–max)':30} {'reference':30} {'ratio':>6}  target        met"]
        for r in self.rows:
            if "skipped" in r:
                out.append(f"{r['title']:58} skipped: {r['skipped']}")
                continue
            kind = r["target_kind"]
            target = ("—" if r["target"] is None else
                      f"≤ {r['target']:g}×" if kind == "ratio" else
                      f"≤ {r['target']:.3g} {r['unit']}" if kind == "absolute" else f"ref + {r['target']:.3g} {r['unit']}")
            ratio = "—" if r["ratio"] is None else f"{r['ratio']:.2f}"
            met = {True: "yes", False: "NO", None: ""}[r["met"]]
            out.append(f"{r['title']:58} {fmt(r['figure'], r['unit']):30} {fmt(r['reference'], r['unit']):30} {ratio:>6}  {target:13} {met}")
            for label, v in r.get("extra", {}).items():
                out.append(f"{'':58}   {label} (not judged): {fmt(v, r['unit'])}")
            if r["note"]:
                out.append(f"{'':58}   {r['note']}")
        return "\n".join(out)


def chart(rows, png):
    """A bar per row: its figure measured against its target (1.0 = exactly on target)."""
    points = []
    for r in rows:
        if "skipped" in r or r["target"] is None or r["figure"] is None:
            continue
        fm = r["figure"]["median"] if isinstance(r["figure"], dict) else r["figure"]
        rm = r["reference"]["median"] if isinstance(r["reference"], dict) else r["reference"]
        if r["target_kind"] == "ratio" and r["ratio"] is not None:
            share = r["ratio"] / r["target"]
        elif r["target_kind"] == "absolute":
            # A target of nothing at all: on target only at nothing, else beyond it.
            share = fm / r["target"] if r["target"] else (0 if fm <= 0 else 1 + fm)
        elif r["target_kind"] == "budget" and rm is not None:
            share = fm / (rm + r["target"])
        else:
            continue
        points.append((r["key"], share))
    if not points or not shutil.which("gnuplot"):
        return False
    data = png + ".dat"
    with open(data, "w") as f:
        for i, (key, share) in enumerate(points):
            f.write(f'{i} "{key}" {share:.4f}\n')
    # Room for every row's key under its bar: the whole run has some thirty.
    script = f"""
set terminal png size {max(900, 36 * len(points) + 120)},520
set output '{png}'
set title 'client figure / target (≤ 1 meets the target)'
set style fill solid 0.6
set boxwidth 0.6
set yrange [0:*]
set bmargin 12
set xtics rotate by -60 noenhanced
set grid ytics
unset key
plot '{data}' using 1:3:xtic(2) with boxes lc rgb '#00a080', 1 with lines lc rgb '#d03050' lw 2
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.unlink(data)
    return True


# ---------------------------------------------------------------------------------------------
# The bench


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.runs = 1 if args.quick else args.runs
        self.cpu_window = 0.5 if args.quick else 6.0
        self.settle = 0.5 if args.quick else 4.0
        self.work = tempfile.mkdtemp(prefix="vant-bench-")
        self.table = Table()
        self.failed = []
        self.helper_messages = None  # the tunnel helper's last messages, once it runs
        self.display = Display()
        self.procs = []
        self.base_env = dict(os.environ, DISPLAY=self.display.name, QT_QPA_PLATFORM="xcb",
                             QT_MESSAGE_PATTERN="%{time boot} %{category}: %{message}",
                             XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", self.work))
        self.base_env.pop("WAYLAND_DISPLAY", None)
        self.helper_socket = os.path.join(self.work, "run", "tunneld.sock")
        self.ca = args.ca
        self.origin = args.origin

    # -- processes ----------------------------------------------------------------------------

    def client(self, profile, name="client", scale=None, rules=TIMING_RULES):
        env = dict(self.base_env, QT_LOGGING_RULES=rules, XDG_CONFIG_HOME=profile,
                   VANT_TUNNELD_SOCKET=self.helper_socket)
        if scale:
            env["QT_SCALE_FACTOR"] = str(scale)
        return Traced([self.args.client], env, name)

    def reference(self, scene_graph="software", scale=None, rules=TIMING_RULES):
        """The bare window: on the client's own scene graph (software) for every judged row,
        on Qt Quick's default (OpenGL) only as an extra figure."""
        env = dict(self.base_env, QT_LOGGING_RULES=rules)
        if scale:
            env["QT_SCALE_FACTOR"] = str(scale)
        return Traced([self.args.reference, "--scene-graph", scene_graph], env, f"reference-{scene_graph}")

    def gl_reference(self):
        return self.reference("opengl")

    def profile(self, onboarding_done):
        path = tempfile.mkdtemp(prefix="profile-", dir=self.work)
        if onboarding_done:
            os.makedirs(os.path.join(path, "VANT"))
            with open(os.path.join(path, "VANT", "VANT.conf"), "w") as f:
                f.write("[General]\nonboarding_done=true\n")
        return path

    # -- the backend ----------------------------------------------------------------------------

    def api(self, path, body=None, token=None):
        ctx = ssl.create_default_context(cafile=self.ca)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        req = urllib.request.Request(self.origin + "/api/v1" + path, method="POST" if body is not None else "GET",
                                     data=json.dumps(body).encode() if body is not None else None, headers=headers)
        with urllib.request.urlopen(req, context=ctx, timeout=30) as resp:
            return json.loads(resp.read() or b"null")

    def account(self):
        """A signed-up user with an active month; its session goes into the secure store."""
        # A login of its own each time: the first connect row registers a new account per run.
        login, password = f"bench{os.getpid()}-{os.urandom(4).hex()}", os.urandom(9).hex()
        auth = self.api("/auth/register", {"login": login, "password": password})
        token = auth["access_token"]
        self.api("/payment/create", {}, token)
        sub = self.api("/subscription", token=token)
        if not sub.get("active"):
            raise RuntimeError("the bench account's subscription is not active")
        lines = f"access_token={token}\nuser_login={auth['user']['login']}\nuser_id={auth['user']['id']}\n"
        subprocess.run([self.args.keychain, "VANT"], input=lines, text=True, check=True)
        self.token = token

    def backend_answer(self):
        """One subscription request on a new connection (TLS set-up included), as at start-up."""
        times = []
        for _ in range(5):
            t = time.monotonic()
            self.api("/subscription", token=self.token)
            times.append(time.monotonic() - t)
        return statistics.median(times)

    # -- measurements -----------------------------------------------------------------------------

    def start_to_first_frame(self, make, title):
        """A start watched on screen: seconds from the start to the first painted pixels and to
        the first pixels of the screen's content, window shown → first painted pixels, the first
        frame's render times, the start-up phases, and the watch's resolution."""
        p = make()
        watch = PixelWatch(self.display.name, title, p.started)
        try:
            first = p.wait_for(r"^frame first", 30)
            if not first:
                raise RuntimeError(f"{p.name}: no first frame")
            deadline = time.monotonic() + 10
            while watch.first_content() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.2)
            shown = p.wait_for(r"^window shown", 1)
            painted = watch.first_painted()
            if painted is None:
                raise RuntimeError(f"{p.name}: no painted pixels on screen")
            black = painted - (shown[0] - p.started) if shown else None
            return {"painted": painted, "content": watch.first_content(), "black": black,
                    "stamp": first[0] - p.started, "breakdown": p.render_breakdown(), "phases": self.phases(p),
                    "resolution": watch.resolution()}
        finally:
            watch.stop()
            p.stop()

    def phases(self, p):
        return [(round(t - p.started, 3), msg[6:]) for t, msg in p.stamps(r"^phase ")]

    def idle_cpu(self, p, hide=None, location=None):
        p.wait_for(r"^frame first", 30)
        if location:
            # The screen to measure is up once the start-up has ended there.
            if not p.wait_for(r"^ready", 30):
                raise RuntimeError(f"{p.name}: the start-up did not end")
            stamps = p.stamps(r"^location ")
            if not stamps or stamps[-1][1] != f"location {location}":
                raise RuntimeError(f"{p.name}: not at {location}: {stamps}")
        time.sleep(self.settle)
        if hide:
            hide()
            time.sleep(self.settle)
        a, c0 = time.monotonic(), p.cpu_seconds()
        time.sleep(self.cpu_window)
        b, c1 = time.monotonic(), p.cpu_seconds()
        return 100.0 * (c1 - c0) / (b - a), p.frames_between(a, b) / (b - a)

    def cpu_row(self, key, title, profile, location, target, hide_client=False, scale=None):
        """Idle CPU of the client beside the bare window (software scene graph, same device pixel
        ratio: QT_SCALE_FACTOR=`scale`)."""
        figures, references, fps = [], [], []
        for _ in range(self.runs):
            c = self.client(profile, scale=scale, rules=IDLE_RULES)
            try:
                hide = (lambda: self.display.close(self.display.window("VANT"))) if hide_client else None
                cpu, rate = self.idle_cpu(c, hide, location)
                figures.append(cpu)
                fps.append(rate)
            finally:
                c.stop()
            r = self.reference(scale=scale, rules=IDLE_RULES)
            try:
                hide = (lambda: self.display.unmap(self.display.window("REFERENCE"))) if hide_client else None
                references.append(self.idle_cpu(r, hide)[0])
            finally:
                r.stop()
        rate = statistics.median(fps)
        per_frame = f", {statistics.median(figures) * 10 / rate:.1f} ms of CPU a frame" if rate > 0 else ""
        self.table.add(key, title, "% of a core", figures, references, target, "absolute",
                       f"client frames/s: {rate:.1f}{per_frame}" + (f"; QT_SCALE_FACTOR={scale}" if scale else ""))

    def first_frame_row(self, profile):
        """Start → pixels on screen: the first painted ones and the first of the screen's content,
        against the bare window's first pixels (its content is in its first frame)."""
        client, reference, gl = [], [], []
        for _ in range(self.runs):
            client.append(self.start_to_first_frame(lambda: self.client(profile), "VANT"))
            reference.append(self.start_to_first_frame(self.reference, "REFERENCE"))
            gl.append(self.start_to_first_frame(self.gl_reference, "REFERENCE"))
        last, resolution = client[-1], max(r["resolution"] or 0 for r in client + reference + gl)

        def of(runs, field):
            return [r[field] for r in runs]

        stamp_gap = statistics.median(of(client, "painted")) - statistics.median(of(client, "stamp"))
        self.table.add("first_frame", "start → first painted frame (pixels, no session)", "s", of(client, "painted"),
                       of(reference, "painted"), 1.3, "ratio",
                       f"pixels read every {resolution * 1000:.0f} ms; on screen {stamp_gap * 1000:.0f} ms after the "
                       f"client's frameSwapped; first frame {last['breakdown']}; phases "
                       + ", ".join(f"{n} {t}" for t, n in last["phases"]),
                       extra={"bare window, OpenGL": of(gl, "painted")})
        self.table.add("first_content", "start → first frame with the screen's content (pixels)", "s",
                       of(client, "content"), of(reference, "painted"), 1.3, "ratio",
                       f"content: ≥ {CONTENT_PIXELS} pixels of green ≥ {BRIGHT} (texts, accent); reference: the bare "
                       "window's first painted frame (its text is in it)",
                       extra={"bare window, OpenGL": of(gl, "painted")})
        self.table.add("black_window", "window shown → first painted pixels", "s", of(client, "black"),
                       of(reference, "black"), 1.3, "ratio", "reference first frame " + reference[-1]["breakdown"],
                       extra={"bare window, OpenGL": of(gl, "black")})

    def start_home_row(self, profile):
        """Start → the home pane's first pixels on screen (the first picture read after the frame
        swapped once the start-up ended at home), against the bare window's first painted pixels
        plus one backend answer."""
        figures, stamps, references, phases = [], [], [], []
        for _ in range(self.runs):
            c = self.client(profile)
            watch = PixelWatch(self.display.name, "VANT", c.started)
            try:
                ready = c.wait_for(r"^ready", 30)
                if not ready:
                    raise RuntimeError("the client did not get ready")
                frame = c.first_frame_after(ready[0])
                home = c.stamps(r"^location ")
                if not home or not home[-1][1].endswith("/home"):
                    raise RuntimeError(f"the client is not at home: {home}")
                pixels = None
                deadline = time.monotonic() + 5
                while frame and pixels is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                    pixels = watch.first_picture_after(frame)
                figures.append(pixels)
                stamps.append(frame - c.started if frame else None)
                phases = self.phases(c) + [(round(ready[0] - c.started, 3), "ready")]
            finally:
                watch.stop()
                c.stop()
            references.append(self.start_to_first_frame(self.reference, "REFERENCE")["painted"])
        answer = self.backend_answer()
        stamp = summary(stamps)
        self.table.add("start_home", "start → home pane, stored session (pixels)", "s", figures, references,
                       answer + 0.1, "budget",
                       f"budget: bare window's first painted pixels + backend answer {answer * 1000:.0f} ms + 0.1 s; "
                       f"the client's frameSwapped {stamp['median'] * 1000 if stamp else 0:.0f} ms; phases "
                       + ", ".join(f"{n} {t}" for t, n in phases))

    def connect(self, c, timeout):
        """Presses the connect button; answers (press → state stamp, press → next frame)."""
        button = c.wait_for(r"^connect button at", 20)
        if not button:
            raise RuntimeError("no connect button")
        x, y = (int(v) for v in button[1].split()[-2:])
        window = self.display.window("VANT")
        pressed = self.display.click(window, x, y)
        return pressed

    def press_until(self, c, state, timeout):
        pressed = self.connect(c, timeout)
        stamp = c.wait_for(rf"^vpn {state}$", timeout, after=pressed)
        if not stamp:
            raise RuntimeError(f"the client did not reach {state}: {c.stamps('^vpn ')}; its log: {c.messages()}"
                               + (f"; the helper's log: {self.helper_messages()}" if self.helper_messages else ""))
        frame = c.first_frame_after(stamp[0])
        return pressed, stamp[0], frame

    def memory_rows(self, profile, helper, backend):
        figures, references, gl, rss, rss_reference = [], [], [], [], []
        for _ in range(self.runs):
            c = self.client(profile)
            try:
                c.wait_for(r"^ready", 30)
                self.press_until(c, "connected", 60)
                time.sleep(self.settle)
                pss, r = pss_kib(c.proc.pid)
                figures.append(pss / 1024)
                rss.append(r / 1024)
                self.press_until(c, "disconnected", 60)
            finally:
                c.stop()
            for make, into, into_rss in ((self.reference, references, rss_reference), (self.gl_reference, gl, None)):
                r = make()
                try:
                    r.wait_for(r"^frame first", 30)
                    time.sleep(self.settle)
                    pss, resident = pss_kib(r.proc.pid)
                    into.append(pss / 1024)
                    if into_rss is not None:
                        into_rss.append(resident / 1024)
                finally:
                    r.stop()
        self.table.add("pss_home_connected", "memory (PSS), home pane, connected", "MB", figures, references, 1.3, "ratio",
                       f"client RSS {statistics.median(rss):.0f} MB", extra={"bare window, OpenGL": gl})
        self.table.add("rss_home_connected", "memory (RSS), home pane, connected", "MB", rss, rss_reference, 1.5, "ratio")
        for name, p in (("helper", helper), ("backend", backend)):
            pss, r = pss_kib(p.pid)
            self.table.add(f"pss_{name}", f"memory (PSS), {'tunnel helper' if name == 'helper' else 'development backend'}",
                           "MB", pss / 1024, None, None, None, f"RSS {r / 1024:.0f} MB")

    def wanted(self, key):
        return not self.args.rows or key in self.args.rows

    def row(self, key, title, measure, *args, **kw):
        """One row; a row that cannot be measured is reported as failed and the rest go on.
        Rows left out with --rows are not measured at all."""
        if not self.wanted(key):
            return
        say(f"bench: {title}")
        try:
            measure(*args, **kw)
        except Exception as e:  # noqa: BLE001 - any failure of a row is reported in its place
            self.failed.append(key)
            self.table.skip(key, title, f"FAILED: {e}")

    def run(self):
        say(f"bench: X server {self.display.name}; load {machine_load()}")
        first_start = self.profile(False)
        signed_out = self.profile(True)
        self.row("first_frame", "start → first painted frame (no session)", self.first_frame_row, first_start)
        self.row("cpu_onboarding", "CPU, onboarding visible", self.cpu_row, "cpu_onboarding", "CPU, onboarding visible",
                 first_start, "/onboarding", 5.0)
        self.row("cpu_signin", "CPU, sign-in visible", self.cpu_row, "cpu_signin", "CPU, sign-in visible", signed_out,
                 "/auth", 5.0)
        self.account()
        home = self.profile(True)
        self.row("cpu_home", "CPU, home pane visible and idle", self.cpu_row, "cpu_home",
                 "CPU, home pane visible and idle", home, "/home", 2.0)
        for scale, key in ((2, "cpu_home_2x"), (1.5, "cpu_home_1_5x")):
            title = f"CPU, home pane visible and idle, {scale}× pixels"
            self.row(key, title, self.cpu_row, key, title, home, "/home", 4.0, scale=scale)
        self.row("cpu_hidden", "CPU, window hidden", self.cpu_row, "cpu_hidden", "CPU, window hidden", home, "/home",
                 0.0, hide_client=True)
        self.row("start_home", "start → home pane, stored session", self.start_home_row, home)
        return home

    def stop(self):
        self.display.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    for name in ("client", "reference", "keychain", "helper", "backend", "ca", "origin", "backend_data", "out"):
        ap.add_argument("--" + name.replace("_", "-"), required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cycles", type=int, default=500, help="the helper's start/stop cycles under load (0: none)")
    ap.add_argument("--tunnel", default="", help="why the tunnel rows are skipped, or empty to run them")
    ap.add_argument("--rows", type=lambda s: [k for k in s.split(",") if k], default=[],
                    help="only these rows, by key (first_frame, cpu_onboarding, cpu_signin, cpu_home, cpu_home_2x, "
                         "cpu_home_1_5x, cpu_hidden, start_home, pss_home_connected, tunnel_up, tunnel_heal, tunnel_full_up, "
                         "first_connect, "
                         "helper_full_up)")
    ap.add_argument("--only", choices=["tunnel", "helper"],
                    help="measure only these rows (tunnel: press → PROTECTED and back, healing, the rules' cost; "
                         "helper: the tunnel helper's full and split tunnels against the same tunnels by hand)")
    args = ap.parse_args()
    if args.rows and not {"tunnel_up", "tunnel_heal", "tunnel_full_up", "first_connect", "helper_full_up"} & set(args.rows) \
            and not args.tunnel:
        args.tunnel = "not asked for (--rows)"
    os.makedirs(args.out, exist_ok=True)

    bench = Bench(args)
    from bench_tunnel import Backend, Helper, Lab, heal_rows, tunnel_rows  # beside this file
    from bench_first_connect import first_connect_row
    lab = backend = helper = None
    try:
        if args.only == "helper":
            say(f"bench: load {machine_load()}; tunnel helper rows only")
        else:
            if not args.tunnel:
                lab = Lab(bench.work)
            backend = Backend(args, lab)
            helper = Helper(args, bench, lab)
            bench.helper_messages = helper.messages
            if args.only == "tunnel":
                say(f"bench: X server {bench.display.name}; load {machine_load()}; tunnel rows only")
                bench.account()
                home = bench.profile(True)
            else:
                home = bench.run()
                bench.row("pss_home_connected", "memory (PSS), home pane, connected", bench.memory_rows, home, helper.proc,
                          backend.proc)
            if args.tunnel and bench.wanted("tunnel_up"):
                bench.table.skip("tunnel_up", "press → PROTECTED (real WireGuard)", args.tunnel)
                bench.table.skip("tunnel_down", "press → disconnected (real WireGuard)", args.tunnel)
            if args.tunnel and bench.wanted("tunnel_full_up"):
                bench.table.skip("tunnel_full_up", "full tunnel: press → PROTECTED", args.tunnel)
                bench.table.skip("tunnel_full_down", "full tunnel: press → disconnected", args.tunnel)
            if args.tunnel and bench.wanted("tunnel_heal"):
                bench.table.skip("tunnel_heal", "wireguard-go killed → PROTECTED again", args.tunnel)
                bench.table.skip("tunnel_protection_cost", "protection's rules on a bring-up (by hand)", args.tunnel)
            if not args.tunnel:
                bench.row("tunnel_up", "press → PROTECTED and → disconnected (real WireGuard)", tunnel_rows, bench, lab,
                          home, helper)
                bench.row("tunnel_heal", "wireguard-go killed → PROTECTED again; the rules' cost", heal_rows, bench, lab,
                          home, helper)
                if bench.wanted("tunnel_full_up"):
                    # The same account, handed a full tunnel by a backend that says so.
                    backend.stop()
                    backend = Backend(args, lab, allowed="0.0.0.0/0,::/0")
                    try:
                        bench.row("tunnel_full_up", "full tunnel: press → PROTECTED and → disconnected", tunnel_rows,
                                  bench, lab, home, helper, full=True)
                    finally:
                        backend.stop()
                        backend = Backend(args, lab)
            # Last: it stores new accounts' sessions in place of the bench account's.
            if args.tunnel and bench.wanted("first_connect"):
                bench.table.skip("first_connect", "new account: press → PROTECTED (provisioning included)", args.tunnel)
            elif not args.tunnel:
                bench.row("first_connect", "new account: press → PROTECTED (provisioning included)", first_connect_row,
                          bench, helper)
    finally:
        for p in (helper, backend):
            if p:
                p.stop()
        if lab:
            lab.down()
        bench.stop()
    # The helper's own rows, in the same namespaces once the client's lab is gone.
    if not args.tunnel and args.only in (None, "helper"):
        from bench_helper import helper_rows
        bench.row("helper_full_up", "tunnel helper: full and split tunnels against the same by hand", helper_rows,
                  bench.table, args.helper, bench.runs, cycles=args.cycles)

    load = machine_load()
    table = bench.table.text()
    print(f"machine load (1, 5, 15 min): {load}; {os.cpu_count()} cores; Xvfb + Mesa llvmpipe")
    print(table)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    result = {"when": stamp, "load": load, "quick": args.quick, "runs": bench.runs, "rows": bench.table.rows}
    path = os.path.join(args.out, f"bench-{stamp}.json")
    with open(path, "w") as f:
        json.dump(result, f, indent=1, ensure_ascii=False)
    shutil.copyfile(path, os.path.join(args.out, "latest.json"))
    png = os.path.join(args.out, f"bench-{stamp}.png")
    if chart(bench.table.rows, png):
        shutil.copyfile(png, os.path.join(args.out, "latest.png"))
        print(f"chart: {png}")
    print(f"table: {path}")
    if bench.failed:
        print(f"rows that could not be measured: {', '.join(bench.failed)}")
        sys.exit(1)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
