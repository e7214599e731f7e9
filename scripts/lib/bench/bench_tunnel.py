"""The development backend, the tunnel helper and the tunnel lab of the bench.

The lab (root with /dev/net/tun only) is two network namespaces of the bench's own: the
client side, where the tunnel helper runs and brings the client's tunnel up, and the exit
peer behind a veth link. Nothing touches the machine's own namespace; all traffic stays on
loopback or inside the two namespaces.
"""
import contextlib
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SIDE = "vantbench-cl"
EXIT = "vantbench-ex"
VETH = "vbench"
LINK = "10.199.77"
EXIT_IF = "vbenchexit0"
REF_IF = "vbenchref0"
REF_ADDRESS = "10.77.0.250"
# The client's tunnel interface.
CLIENT_IF = "zavo0"
REF_TABLE = "vantbench_ref"
# The firewall mark and routing table of a full tunnel, the helper's and by hand.
TABLE = 51820
# The helper's first try to rebuild a failed tunnel is at once, the next after 1 s.
FIRST_BACKOFF = 1.0
LOG_LINE = re.compile(r"^\s*(\d+)\.(\d+) (\S+): (.*)$")


def write_private(path, text):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)


def run(*argv, **kw):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout


class Lab:
    """Two namespaces joined by a veth link; the exit peer (wireguard-go, tunnel address
    10.77.0.1) lives in the second one."""

    def __init__(self, work):
        self.work = work
        self.wrapper = os.path.join(work, "exit-wg")
        self.exit_peer = None
        self.last_batch = None  # seconds the last by-hand rule batch took
        self.down()
        try:
            self._up(work)
        except Exception:
            self.down()
            raise

    def _up(self, work):
        for ns in (SIDE, EXIT):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        # Made inside the namespaces: nothing appears in the machine's own.
        run("ip", "-n", SIDE, "link", "add", f"{VETH}0", "type", "veth", "peer", "name", f"{VETH}1", "netns", EXIT)
        run("ip", "-n", SIDE, "address", "add", f"{LINK}.1/30", "dev", f"{VETH}0")
        run("ip", "-n", SIDE, "link", "set", f"{VETH}0", "up")
        run("ip", "-n", EXIT, "address", "add", f"{LINK}.2/30", "dev", f"{VETH}1")
        run("ip", "-n", EXIT, "link", "set", f"{VETH}1", "up")
        self.exit_peer = subprocess.Popen(["ip", "netns", "exec", EXIT, "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", EXIT_IF],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["ip", "-n", EXIT, "link", "show", EXIT_IF], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.05)
        key = os.path.join(work, "exit.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(run("wg", "genkey"))
        run("ip", "netns", "exec", EXIT, "wg", "set", EXIT_IF, "listen-port", "51820", "private-key", key)
        run("ip", "-n", EXIT, "address", "add", "10.77.0.1/24", "dev", EXIT_IF)
        run("ip", "-n", EXIT, "link", "set", EXIT_IF, "up")
        with open(os.open(self.wrapper, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o700), "w") as f:
            f.write(f'#!/bin/sh\nexec ip netns exec {EXIT} wg "$@"\n')
        self.endpoint = f"{LINK}.2:51820"

    def down(self):
        listed = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout.split()
        for ns in (SIDE, EXIT):
            if ns not in listed:
                continue
            for pid in subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE, text=True).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass
        if self.exit_peer:
            self.exit_peer.wait()
        time.sleep(0.3)
        for ns in (SIDE, EXIT):
            if ns in listed:
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def wireguard_go_kill(self):
        """SIGKILL to the client side's wireguard-go (the tunnel's, not a by-hand one); answers
        the moment on the clients' clock."""
        for pid in subprocess.run(["ip", "netns", "pids", SIDE], stdout=subprocess.PIPE, text=True).stdout.split():
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() != "wireguard-go":
                        continue
                with open(f"/proc/{pid}/cmdline") as f:
                    if REF_IF in f.read():
                        continue
            except OSError:
                continue
            t = time.monotonic()
            os.kill(int(pid), signal.SIGKILL)
            return t
        raise RuntimeError("no wireguard-go runs on the client side")

    def helper_table(self):
        """The helper's firewall table as the kernel has it, made into the by-hand tunnel's own
        (its own name and interface), for by_hand(rules=...)."""
        text = run("ip", "netns", "exec", SIDE, "nft", "list", "table", "inet", "vant")
        text = text.replace("table inet vant {", f"table inet {REF_TABLE} {{", 1).replace(f'"{CLIENT_IF}"', f'"{REF_IF}"')
        path = os.path.join(self.work, "ref.nft")
        with open(path, "w") as f:
            f.write(f"add table inet {REF_TABLE}\ndelete table inet {REF_TABLE}\n" + text)
        return path

    def by_hand(self, rules=None):
        """Brings a tunnel to the exit peer up by hand (wireguard-go, wg setconf, ip) and down
        again (ip link del); answers (seconds to the first handshake, seconds to take it down).
        With rules (an nft file), they go in first, in one batch through libnftables (a
        RuleLoader), as a protected bring-up does; they are removed after the run and not
        timed on the way down."""
        key = os.path.join(self.work, "ref.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(run("wg", "genkey"))
        with open(key) as f:
            public = run("wg", "pubkey", input=f.read())
        run(self.wrapper, "set", EXIT_IF, "peer", public.strip(), "allowed-ips", f"{REF_ADDRESS}/32")
        exit_public = run(self.wrapper, "show", EXIT_IF, "public-key").strip()
        conf = os.path.join(self.work, "ref.conf")
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f, open(key) as k:
            f.write(f"[Interface]\nPrivateKey = {k.read().strip()}\n\n[Peer]\nPublicKey = {exit_public}\n"
                    f"Endpoint = {self.endpoint}\nAllowedIPs = 10.77.0.1/32\nPersistentKeepalive = 25\n")
        ns = ["ip", "netns", "exec", SIDE]
        loader = RuleLoader() if rules else None
        t0 = time.monotonic()
        if loader:
            loader.apply(rules)
            self.last_batch = time.monotonic() - t0
        wg_go = subprocess.Popen(ns + ["env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", REF_IF],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if subprocess.run(["ip", "-n", SIDE, "link", "show", REF_IF], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.005)
            run(*ns, "wg", "setconf", REF_IF, conf)
            run("ip", "-n", SIDE, "address", "add", f"{REF_ADDRESS}/32", "dev", REF_IF)
            run("ip", "-n", SIDE, "link", "set", REF_IF, "up")
            run("ip", "-n", SIDE, "route", "add", "10.77.0.1/32", "dev", REF_IF)
            up = None
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                shakes = run(*ns, "wg", "show", REF_IF, "latest-handshakes").split()
                if len(shakes) >= 2 and shakes[1] != "0":
                    up = time.monotonic() - t0
                    break
                time.sleep(0.005)
            t1 = time.monotonic()
            run("ip", "-n", SIDE, "link", "del", REF_IF)
            down = time.monotonic() - t1
        finally:
            if wg_go.poll() is None:
                wg_go.terminate()
            wg_go.wait()
            subprocess.run([self.wrapper, "set", EXIT_IF, "peer", public.strip(), "remove"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if loader:
                loader.stop()
                subprocess.run(ns + ["nft", "delete", "table", "inet", REF_TABLE], stderr=subprocess.DEVNULL)
        return up, down


    def route_count(self, interface):
        """Routes through `interface` or the by-hand tunnel's, in the main table and the full
        tunnel's, both families."""
        count = 0
        for family in ("-4", "-6"):
            for table in ("main", str(TABLE)):
                listed = subprocess.run(["ip", "-n", SIDE, family, "route", "show", "table", table],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
                count += sum(1 for line in listed.splitlines() if REF_IF in line or interface in line)
        return count

    def _wireguard_go(self):
        proc = subprocess.Popen(["ip", "netns", "exec", SIDE, "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", REF_IF],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(2000):
            if os.path.exists(f"/var/run/wireguard/{REF_IF}.sock"):
                return proc
            time.sleep(0.002)
        proc.kill()
        proc.wait()
        raise RuntimeError("wireguard-go did not start")

    def _handshake(self, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            shakes = run("ip", "netns", "exec", SIDE, "wg", "show", REF_IF, "latest-handshakes").split()
            if len(shakes) >= 2 and shakes[1] != "0":
                return time.monotonic()
            time.sleep(0.005)
        raise RuntimeError("no handshake by hand")

    def by_hand_batch(self, conf_text, address, allowed, full, nft_text, helper_interface, while_up=None):
        """A tunnel by hand with the fewest steps: wireguard-go, `wg setconf` (`conf_text`),
        `ip -batch` (and for a full tunnel the policy routing, the source-mark setting and the
        helper's own firewall table, `nft_text` as the kernel listed it, in one `nft -f`, made
        the by-hand tunnel's: its name and interface); down: `ip link del` (a full tunnel: with
        its rules in one batch a family and the table). Answers (seconds to the first handshake,
        seconds down, the routes made, what `while_up` answered, run untimed while up)."""
        conf = os.path.join(self.work, "hand.conf")
        write_private(conf, conf_text)
        batch4 = [f"address add {address}/32 dev {REF_IF}", f"link set {REF_IF} mtu 1420 up"]
        batch6 = []
        if full:
            batch4 += [f"route add 0.0.0.0/0 dev {REF_IF} table {TABLE}",
                       f"rule add not fwmark {TABLE} table {TABLE}", "rule add table main suppress_prefixlength 0"]
            batch6 += [f"route add ::/0 dev {REF_IF} table {TABLE}",
                       f"rule add not fwmark {TABLE} table {TABLE}", "rule add table main suppress_prefixlength 0"]
        else:
            batch4 += [f"route add {p} dev {REF_IF}" for p in allowed]
        rules = ""
        if full:
            rules = (nft_text.replace("table inet vant {", f"table inet {REF_TABLE} {{", 1)
                     .replace(f'"{helper_interface}"', f'"{REF_IF}"'))
            rules = f"add table inet {REF_TABLE}\ndelete table inet {REF_TABLE}\n" + rules
        files = {}
        for name, text in (("b4", "\n".join(batch4)), ("b6", "\n".join(batch6)), ("nft", rules),
                           ("d4", f"rule del not fwmark {TABLE} table {TABLE}\nrule del table main suppress_prefixlength 0"),
                           ("d6", f"rule del not fwmark {TABLE} table {TABLE}\nrule del table main suppress_prefixlength 0")):
            files[name] = os.path.join(self.work, f"hand.{name}")
            write_private(files[name], text + "\n")
        ns = ["ip", "netns", "exec", SIDE]
        t0 = time.monotonic()
        wg_go = self._wireguard_go()
        try:
            run(*ns, "wg", "setconf", REF_IF, conf)
            run("ip", "-n", SIDE, "-batch", files["b4"])
            if full:
                run("ip", "-n", SIDE, "-6", "-batch", files["b6"])
                run(*ns, "sysctl", "-qw", "net.ipv4.conf.all.src_valid_mark=1")
                run(*ns, "nft", "-f", files["nft"])
            up = self._handshake() - t0
            routes = self.route_count(REF_IF)
            extra = while_up() if while_up else None
            t1 = time.monotonic()
            run("ip", "-n", SIDE, "link", "del", REF_IF)
            if full:
                run("ip", "-n", SIDE, "-4", "-batch", files["d4"])
                run("ip", "-n", SIDE, "-6", "-batch", files["d6"])
                run(*ns, "nft", "delete", "table", "inet", REF_TABLE)
            down = time.monotonic() - t1
        finally:
            if wg_go.poll() is None:
                wg_go.terminate()
            wg_go.wait()
        return up, down, routes, extra

    def new_peer(self, address):
        """A key of its own for a by-hand tunnel, known to the exit peer under `address`; answers
        (the private key, the exit peer's public key, a function that forgets it again)."""
        private = run("wg", "genkey").strip()
        public = run("wg", "pubkey", input=private).strip()
        run(self.wrapper, "set", EXIT_IF, "peer", public, "allowed-ips", f"{address}/32")
        exit_public = run(self.wrapper, "show", EXIT_IF, "public-key").strip()

        def forget():
            subprocess.run([self.wrapper, "set", EXIT_IF, "peer", public, "remove"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return private, exit_public, forget


class RuleLoader:
    """A process in the client-side namespace that puts nft files in through libnftables, one
    batch each, as the helper does in its own process: the by-hand reference pays for the batch,
    not for starting `nft`. Started before the timed steps."""

    CODE = """
import sys, nftables
nft = nftables.Nftables()
print("ready", flush=True)
for path in sys.stdin:
    with open(path.strip()) as f:
        rc, _, error = nft.cmd(f.read())
    print(rc, error.strip().replace(chr(10), ' '), flush=True)
"""

    def __init__(self):
        # Debian's own Python: the binding is its package (python3-nftables).
        self.proc = subprocess.Popen(["ip", "netns", "exec", SIDE, "/usr/bin/python3", "-c", self.CODE],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the rule loader did not start (python3-nftables)")

    def apply(self, path):
        self.proc.stdin.write(path + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split(" ", 1)
        if answer[0] != "0":
            raise RuntimeError(f"the rules did not go in: {' '.join(answer).strip()}")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


class Backend:
    """The development backend on the origin the client was built for."""

    def __init__(self, args, lab, allowed="10.77.0.0/24"):
        port = args.origin.rsplit(":", 1)[1]
        argv = [args.backend, "--data-dir", args.backend_data, "--port", port, "--fast-password-hashing"]
        if lab:
            argv += ["--wg-interface", EXIT_IF, "--wg-tool", lab.wrapper, "--wg-endpoint", lab.endpoint,
                     "--wg-allowed-ips", allowed]
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on"):
            self.log.seek(0)
            raise RuntimeError("the development backend did not start: " + self.log.read().decode(errors="replace")[-2000:])
        self.pid = self.proc.pid

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Helper:
    """The tunnel helper: real WireGuard inside the lab's client-side namespace, else simulated."""

    def __init__(self, args, bench, lab):
        socket = bench.helper_socket
        state = os.path.join(bench.work, "helper-state")
        argv = [args.helper, "--socket", socket, "--state-dir", state]
        if lab:
            argv = ["ip", "netns", "exec", SIDE] + argv + ["--backend", "wireguard"]
        else:
            argv += ["--backend", "simulated"]
        # Its steps are time-stamped on the clients' clock, for the tunnel rows' timeline.
        env = dict(os.environ, QT_LOGGING_RULES="vant.timing.debug=true",
                   QT_MESSAGE_PATTERN=bench.base_env["QT_MESSAGE_PATTERN"])
        self.log = tempfile.NamedTemporaryFile(prefix="bench-helper-", suffix=".log")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.log, env=env)
        for _ in range(100):
            if os.path.exists(socket):
                break
            time.sleep(0.05)
        else:
            self.log.seek(0)
            raise RuntimeError("the tunnel helper did not start: " + self.log.read().decode(errors="replace")[-2000:])
        self.pid = self.helper_pid()

    def stamps(self, after, before):
        """The helper's time stamps between two moments: (time, message)."""
        found = []
        with open(self.log.name, errors="replace") as f:
            for raw in f:
                m = LOG_LINE.match(raw)
                if m and m.group(3) == "vant.timing":
                    t = int(m.group(1)) + int(m.group(2)) / 1000.0
                    if after <= t <= before:
                        found.append((t, m.group(4)))
        return found

    def messages(self, last=12):
        """The helper's last messages other than its time stamps."""
        found = []
        with open(self.log.name, errors="replace") as f:
            for raw in f:
                m = LOG_LINE.match(raw)
                if m and m.group(3) != "vant.timing":
                    found.append(f"{m.group(3)}: {m.group(4)}")
        return found[-last:]

    def helper_pid(self):
        """The helper itself (not `ip netns exec`, which execs into it anyway)."""
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(25)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def timeline(c, helper, pressed, end):
    """Each step between a press and what followed it, first occurrence only: {label: seconds after the press}."""
    steps = {}
    stamps = [(t, "client " + msg) for t, msg in c.stamps(r"^(api|tunnel|vpn)\b", after=pressed) if t <= end]
    stamps += [(t, "helper " + msg) for t, msg in helper.stamps(pressed, end)]
    for t, label in sorted(stamps):
        m = re.match(r"helper handshake seen (-?\d+) ms after it happened", label)
        if m:
            steps.setdefault("helper handshake happened", t - int(m.group(1)) / 1000.0 - pressed)
            label = "helper handshake seen"
        steps.setdefault(label, t - pressed)
    steps["client chip (next frame)"] = end - pressed
    return steps


def median_timeline(runs):
    """The median of each step over the runs in which it happened, in order of time."""
    labels = {label for steps in runs for label in steps}
    medians = {label: statistics.median([s[label] for s in runs if label in s]) for label in labels}
    return [(round(v * 1000, 1), label) for label, v in sorted(medians.items(), key=lambda kv: kv[1])]


@contextlib.contextmanager
def ready_client(bench, profile):
    """A client started on the home pane, ready and settled; stopped when done."""
    c = bench.client(profile)
    try:
        if not c.wait_for(r"^ready", 30):
            raise RuntimeError("the client did not get ready")
        time.sleep(1.0)
        yield c
    finally:
        c.stop()


def tunnel_rows(bench, lab, profile, helper, full=False):
    """Press → PROTECTED and press → disconnected through the window, against the same tunnel
    by hand: the account's split tunnel (to the exit peer's range) against wireguard-go, `wg
    setconf` and `ip`; with `full` (the backend hands out 0.0.0.0/0, ::/0), the full tunnel
    against the same by hand with the fewest steps (Lab.by_hand_batch: wireguard-go, `wg
    setconf`, `ip -batch` for the addresses, routes and policy rules, the helper's own firewall
    table in one `nft -f`), and `ip link del` with the rules and the table."""
    ups, downs, ref_ups, ref_downs = [], [], [], []
    up_steps, down_steps = [], []
    routes = ref_routes = None
    # The account's tunnel configuration is made before the runs: a new account's first connect
    # also waits out the backend's provisioning (a fixed 2 s pause between attempts), which
    # is not the time of bringing a tunnel up.
    bench.api("/vpn/provision", {}, bench.token)
    for _ in range(bench.runs):
        nft_text = None
        with ready_client(bench, profile) as c:
            pressed, stamp, frame = bench.press_until(c, "connected", 90)
            ups.append((frame or stamp) - pressed)
            up_steps.append(timeline(c, helper, pressed, frame or stamp))
            if full:
                nft_text = run("ip", "netns", "exec", SIDE, "nft", "list", "table", "inet", "vant")
                routes = lab.route_count(CLIENT_IF)
            time.sleep(1.0)
            pressed, stamp, frame = bench.press_until(c, "disconnected", 60)
            downs.append((frame or stamp) - pressed)
            down_steps.append(timeline(c, helper, pressed, frame or stamp))
        if full:
            private, exit_public, forget = lab.new_peer(REF_ADDRESS)
            try:
                conf = (f"[Interface]\nPrivateKey = {private}\nFwMark = {TABLE}\n\n[Peer]\nPublicKey = {exit_public}\n"
                        f"Endpoint = {lab.endpoint}\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n")
                up, down, ref_routes, _ = lab.by_hand_batch(conf, REF_ADDRESS, None, True, nft_text, CLIENT_IF)
            finally:
                forget()
        else:
            up, down = lab.by_hand()
        ref_ups.append(up)
        ref_downs.append(down)
    after_handshake = [s["client chip (next frame)"] - s["helper handshake happened"] for s in up_steps
                       if "helper handshake happened" in s]
    chip_note = (f"; chip {statistics.median(after_handshake) * 1000:.0f} ms after the first handshake (median, target ≤ 50)"
                 if after_handshake else "")
    if full:
        bench.table.add("tunnel_full_up", "full tunnel: press → chip says PROTECTED", "s", ups, ref_ups, 1.3, "ratio",
                        "reference: by hand (wireguard-go, wg setconf, ip -batch: addresses, routes, ip rule; "
                        "src_valid_mark; the helper's firewall table in one nft -f) to the first handshake"
                        + chip_note + f"; routes made: helper {routes}, by hand {ref_routes}")
    else:
        bench.table.add("tunnel_up", "press → chip says PROTECTED (real WireGuard)", "s", ups, ref_ups, 1.3, "ratio",
                        "reference: by hand (wireguard-go, wg setconf, ip) to the first handshake" + chip_note)
    bench.table.rows[-1]["steps_ms"] = median_timeline(up_steps)
    bench.table.rows[-1]["steps_ms_runs"] = [median_timeline([steps]) for steps in up_steps]
    if full:
        bench.table.add("tunnel_full_down", "full tunnel: press → chip says disconnected", "s", downs, ref_downs, 1.3,
                        "ratio", "reference: ip link del, ip rule del (one batch a family), nft delete table")
    else:
        bench.table.add("tunnel_down", "press → chip says disconnected", "s", downs, ref_downs, 0.15, "absolute",
                        "reference: ip link del")
    bench.table.rows[-1]["steps_ms"] = median_timeline(down_steps)
    bench.table.rows[-1]["steps_ms_runs"] = [median_timeline([steps]) for steps in down_steps]
    kind = "full tunnel: " if full else ""
    for title, steps in ((f"{kind}press → PROTECTED", up_steps), (f"{kind}press → disconnected", down_steps)):
        print(f"{title}, median ms after the press of each step:", file=sys.stderr)
        for ms, label in median_timeline(steps):
            print(f"  {ms:8.1f}  {label}", file=sys.stderr)


def heal_rows(bench, lab, profile, helper):
    """wireguard-go killed while connected → the window says PROTECTED again (the helper
    rebuilds the tunnel), against bringing the same tunnel up by hand; and what the
    protection's rules cost a bring-up: the by-hand bring-up with and without the one batch
    of the helper's own table."""
    heals, ref_ups, with_rules, without_rules = [], [], [], []
    heal_steps, batches = [], []
    rules = None
    bench.api("/vpn/provision", {}, bench.token)
    for _ in range(bench.runs):
        with ready_client(bench, profile) as c:
            bench.press_until(c, "connected", 90)
            time.sleep(1.0)
            rules = rules or lab.helper_table()
            killed = lab.wireguard_go_kill()
            if not c.wait_for(r"^vpn connecting$", 30, after=killed):
                raise RuntimeError(f"the client did not show the recovery: {c.stamps('^vpn ')}; "
                                   f"the helper's log: {helper.messages()}")
            stamp = c.wait_for(r"^vpn connected$", 90, after=killed)
            if not stamp:
                raise RuntimeError(f"the client did not show PROTECTED again: {c.stamps('^vpn ')}; "
                                   f"the helper's log: {helper.messages()}")
            frame = c.first_frame_after(stamp[0])
            heals.append((frame or stamp[0]) - killed)
            heal_steps.append(timeline(c, helper, killed, frame or stamp[0]))
            time.sleep(1.0)
            bench.press_until(c, "disconnected", 60)
        # By hand, with and without the rules, in turn first.
        if len(without_rules) % 2 == 0:
            without, with_ = lab.by_hand()[0], lab.by_hand(rules)[0]
        else:
            with_, without = lab.by_hand(rules)[0], lab.by_hand()[0]
        batches.append(lab.last_batch)
        ref_ups.append(without)
        without_rules.append(without)
        with_rules.append(with_)
    budget = 0.3 * statistics.median(ref_ups) + FIRST_BACKOFF
    bench.table.add("tunnel_heal", "wireguard-go killed → PROTECTED again", "s", heals, ref_ups, budget, "budget",
                    f"reference: by hand to the first handshake; target 1.3× by hand + the back-off's first step "
                    f"({FIRST_BACKOFF:g} s)")
    bench.table.rows[-1]["steps_ms"] = median_timeline(heal_steps)
    costs = [w - wo for w, wo in zip(with_rules, without_rules)]
    bench.table.add("tunnel_protection_cost", "protection's rules on a bring-up (by hand)", "s", with_rules,
                    without_rules, 0.010, "budget",
                    "by hand with vs without the one batch of the helper's own table (as the kernel had it), put "
                    "in through libnftables as the helper does; paired differences (ms): "
                    + ", ".join(f"{d * 1000:.1f}" for d in costs)
                    + f"; the batch itself {statistics.median(batches) * 1000:.1f} ms (median)")
    print("wireguard-go killed → PROTECTED again, median ms after the kill of each step:", file=sys.stderr)
    for ms, label in median_timeline(heal_steps):
        print(f"  {ms:8.1f}  {label}", file=sys.stderr)
