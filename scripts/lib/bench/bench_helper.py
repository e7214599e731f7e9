"""The tunnel helper's own rows: full tunnels and large split tunnels, each against the same
tunnel brought up by hand with the fewest steps.

Runs in the tunnel lab's two namespaces (bench_tunnel.Lab) and drives the helper over its
socket as the client does (initialize, listen, start, stop). Needs root and /dev/net/tun;
nothing touches the machine's own namespace.

    bench_helper.py --helper PATH --out DIR [--runs N] [--prefixes 10,1000,10000] [--cycles N]

scripts/bench runs these rows after the client's tunnel rows, and alone with --only helper.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Table, machine_load  # noqa: E402
from bench_tunnel import EXIT, EXIT_IF, SIDE, TABLE, Lab, run, write_private  # noqa: E402

INTERFACE = "zavobench0"
BLAST_PORT = 5299
BLAST_BYTES = 32 * 1024 * 1024
# The exit peer's side: takes one connection, reads to its end, answers the count.
SINK = ("import socket\ns = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        f"s.bind(('10.77.0.1', {BLAST_PORT})); s.listen(1); print('ready', flush=True)\n"
        "c, _ = s.accept(); n = 0\nwhile True:\n    b = c.recv(1 << 16)\n    if not b: break\n    n += len(b)\n"
        "c.sendall(str(n).encode()); c.close()\n")
# The client's side: sends the bytes, waits for the count, prints the seconds it took.
BLAST = ("import socket, sys, time\nn = int(sys.argv[1]); chunk = b'x' * (1 << 16)\nt = time.monotonic()\n"
         f"c = socket.create_connection(('10.77.0.1', {BLAST_PORT}), timeout=60)\nsent = 0\n"
         "while sent < n:\n    c.sendall(chunk); sent += len(chunk)\nc.shutdown(socket.SHUT_WR)\n"
         "assert int(c.recv(64)) == sent\nprint(time.monotonic() - t)\n")
ADDRESS = "10.77.0.3"


def prefixes_of(count):
    """`count` ranges beside the exit peer's address, IPv4 and IPv6 in turn, none inside another."""
    out = []
    for k in range(count):
        half = k // 2
        if k % 2 == 0:
            out.append(f"198.18.{half >> 8 & 255}.{half & 255}/32" if half < 65536 else f"198.19.{half >> 8 & 255}.{half & 255}/32")
        else:
            out.append(f"fd00:77:{half:x}::/64")
    return out


class HelperClient:
    """One connection to the helper: requests and their replies, stage events."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1
        self.events = []

    def _line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("the helper did not answer in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the helper closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, method, args=None, limit=30):
        request_id = self.next_id
        self.next_id += 1
        self.sock.sendall(json.dumps({"v": 1, "id": request_id, "method": method, "args": args}).encode() + b"\n")
        deadline = time.monotonic() + limit
        while True:
            message = self._line(deadline)
            if "event" in message:
                self.events.append((time.monotonic(), message.get("value")))
                continue
            if message.get("id") == request_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error'].get('message')}")
                return message.get("result")

    def wait_stage(self, stage, limit=30):
        deadline = time.monotonic() + limit
        while True:
            for t, value in self.events:
                if value == stage:
                    self.events.clear()
                    return t
            self.events.clear()
            message = self._line(deadline)
            if "event" in message:
                self.events.append((time.monotonic(), message.get("value")))

    def close(self):
        self.sock.close()


class HelperBench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vant-bench-helper-")
        os.chmod(self.work, 0o700)
        self.lab = Lab(self.work)
        self.socket = os.path.join(self.work, "run", "tunneld.sock")
        state = os.path.join(self.work, "state")
        self.log_path = getattr(args, "log", None) or os.path.join(self.work, "helper.log")
        self.log = open(self.log_path, "w")
        # Its steps time-stamped, for a look at where a row's time goes (--log).
        env = dict(os.environ, QT_LOGGING_RULES="vant.timing.debug=true",
                   QT_MESSAGE_PATTERN="%{time boot} %{category}: %{message}")
        self.helper = subprocess.Popen(["ip", "netns", "exec", SIDE, args.helper, "--socket", self.socket,
                                        "--state-dir", state, "--backend", "wireguard"],
                                       stdout=subprocess.DEVNULL, stderr=self.log, env=env)
        for _ in range(200):
            if os.path.exists(self.socket):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the tunnel helper did not start")
        key = os.path.join(self.work, "client.key")
        write_private(key, run("wg", "genkey"))
        with open(key) as f:
            self.private = f.read().strip()
        self.public = run("wg", "pubkey", input=self.private).strip()
        self.exit_public = run(self.lab.wrapper, "show", EXIT_IF, "public-key").strip()
        run(self.lab.wrapper, "set", EXIT_IF, "peer", self.public, "allowed-ips", f"{ADDRESS}/32")
        self.client = HelperClient(self.socket)
        self.client.call("initialize", {"localizedDescription": INTERFACE, "win32ServiceName": None,
                                        "vpnName": "bench", "groupId": None})
        self.client.call("listen")

    def config(self, allowed, fwmark=False):
        text = f"[Interface]\nPrivateKey = {self.private}\nAddress = {ADDRESS}/32\n"
        if fwmark:
            text += f"FwMark = {TABLE}\n"
        return text + (f"\n[Peer]\nPublicKey = {self.exit_public}\nEndpoint = {self.lab.endpoint}\n"
                       f"AllowedIPs = {', '.join(allowed)}\nPersistentKeepalive = 25\n")

    # -- through the helper -------------------------------------------------------------------

    def blast(self):
        """Seconds to send BLAST_BYTES through the tunnel that is up, to the exit peer."""
        sink = subprocess.Popen(["ip", "netns", "exec", EXIT, sys.executable, "-c", SINK], stdout=subprocess.PIPE,
                                text=True)
        try:
            if sink.stdout.readline().strip() != "ready":
                raise RuntimeError("the exit peer's sink did not start")
            return float(run("ip", "netns", "exec", SIDE, sys.executable, "-c", BLAST, str(BLAST_BYTES)))
        finally:
            sink.wait(60)

    def helper_cycle(self, allowed, while_up=None):
        """Start → first handshake, stop → verified down, in seconds; and the routes it made.
        `while_up` runs (untimed) while the tunnel is up; its answer comes last."""
        config = self.config(allowed)
        t0 = time.monotonic()
        self.client.call("start", {"serverAddress": self.lab.endpoint, "wgQuickConfig": config,
                                   "providerBundleIdentifier": ""})
        connected = self.client.wait_stage("connected")
        up = connected - t0
        routes = self.lab.route_count(INTERFACE)
        table = subprocess.run(["ip", "netns", "exec", SIDE, "nft", "list", "table", "inet", "vant"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        extra = while_up() if while_up else None
        t1 = time.monotonic()
        self.client.call("stop")
        down = time.monotonic() - t1
        return up, down, routes, table, extra

    # -- by hand -------------------------------------------------------------------------------

    def by_hand(self, allowed, full, nft_text, while_up=None):
        """The same tunnel with the fewest steps (Lab.by_hand_batch), with the same key and address."""
        text = self.config(allowed, fwmark=full).replace(f"Address = {ADDRESS}/32\n", "")
        return self.lab.by_hand_batch(text, ADDRESS, allowed, full, nft_text, INTERFACE, while_up)

    # -- rows ----------------------------------------------------------------------------------

    def tunnel_rows(self, table, key, title, allowed, full):
        ups, downs, ref_ups, ref_downs = [], [], [], []
        routes = ref_routes = None
        for _ in range(self.args.runs):
            up, down, routes, nft_text, _ = self.helper_cycle(allowed)
            ups.append(up)
            downs.append(down)
            time.sleep(0.3)
            up, down, ref_routes, _ = self.by_hand(allowed, full, nft_text)
            ref_ups.append(up)
            ref_downs.append(down)
            time.sleep(0.3)
        note = f"routes made: helper {routes}, by hand {ref_routes}"
        reference = ("reference: by hand, wireguard-go, wg setconf, ip -batch" +
                     (", ip rule, src_valid_mark, the same firewall table in one nft -f" if full else ""))
        table.add(f"{key}_up", f"{title}: start → connected", "s", ups, ref_ups, 1.3, "ratio",
                  f"{reference}; to the first handshake; {note}")
        table.add(f"{key}_down", f"{title}: stop → down", "s", downs, ref_downs, 1.3, "ratio",
                  "reference: ip link del" + (", ip rule del, nft delete table" if full else ""))

    def throughput(self, table):
        """The same bytes through the helper's tunnel and through wireguard-go by hand (both
        split tunnels to the exit peer, MTU 1420)."""
        allowed = ["10.77.0.1/32"]
        mine, theirs = [], []
        for _ in range(self.args.runs):
            *_, nft_text, seconds = self.helper_cycle(allowed, self.blast)
            mine.append(seconds)
            *_, seconds = self.by_hand(allowed, False, nft_text, self.blast)
            theirs.append(seconds)
        rate = BLAST_BYTES / 1e6 / statistics.median(mine)
        table.add("helper_throughput", f"{BLAST_BYTES >> 20} MiB through the tunnel (TCP)", "s", mine, theirs, 1.3, "ratio",
                  f"reference: wireguard-go by hand at the same MTU; helper's tunnel {rate:.0f} MB/s (median)")

    def cycles(self, table, count):
        """Start/stop cycles of a small split tunnel while busy processes load both cores."""
        load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
        failed = 0
        try:
            for _ in range(count):
                try:
                    self.client.call("start", {"serverAddress": self.lab.endpoint,
                                               "wgQuickConfig": self.config(["10.77.0.1/32"]),
                                               "providerBundleIdentifier": ""})
                    self.client.wait_stage("connected", 20)
                except RuntimeError:
                    failed += 1
                self.client.call("stop")
        finally:
            for p in load:
                p.kill()
                p.wait()
        table.add("helper_cycles", f"{count} start/stop cycles under load: failed starts", "", failed, None, 0,
                  "absolute", f"{len(load)} busy processes beside")

    def close(self):
        try:
            self.client.close()
        finally:
            self.helper.terminate()
            try:
                self.helper.wait(25)
            except subprocess.TimeoutExpired:
                self.helper.kill()
                self.helper.wait()
            self.lab.down()
            self.log.close()
            shutil.rmtree(self.work, ignore_errors=True)


def helper_rows(table, helper, runs, prefixes=(10, 1000, 10000), cycles=0, rows=("full", "split", "throughput"),
                log=None):
    """The helper's rows into `table` (bench.py's Table)."""
    args = argparse.Namespace(helper=helper, runs=runs, log=log)
    bench = HelperBench(args)
    try:
        if "full" in rows:
            bench.tunnel_rows(table, "helper_full", "full tunnel (0.0.0.0/0, ::/0)", ["0.0.0.0/0", "::/0"], True)
        if "split" in rows:
            for count in prefixes:
                allowed = ["10.77.0.1/32"] + prefixes_of(count - 1)
                bench.tunnel_rows(table, f"helper_split_{count}", f"split tunnel, {count} prefixes", allowed, False)
        if "throughput" in rows:
            bench.throughput(table)
        if cycles:
            bench.cycles(table, cycles)
    finally:
        bench.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--prefixes", default="10,1000,10000")
    ap.add_argument("--cycles", type=int, default=0, help="start/stop cycles under load (0: none)")
    ap.add_argument("--rows", default="full,split,throughput", help="full, split, throughput")
    ap.add_argument("--log", help="keep the helper's messages and time stamps in this file")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    load_before = machine_load()
    table = Table()
    helper_rows(table, args.helper, args.runs, [int(c) for c in args.prefixes.split(",") if c], args.cycles,
                args.rows.split(","), args.log)
    load = machine_load()
    print(f"machine load (1, 5, 15 min): before {load_before}, after {load}; {os.cpu_count()} cores")
    print(table.text())
    stamp = time.strftime("%Y%m%d-%H%M%S")
    path = os.path.join(args.out, f"bench-helper-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"when": stamp, "load": load, "load_before": load_before, "runs": args.runs, "rows": table.rows},
                  f, indent=1, ensure_ascii=False)
    shutil.copyfile(path, os.path.join(args.out, "latest-helper.json"))
    print(f"table: {path}")


if __name__ == "__main__":
    main()
