"""A new account's first connect through the real tunnel: the account is registered and paid
through the backend, the client starts with its session and the button is pressed. On the way
the backend provisions the account's tunnel configuration: the client asks for it, provisions
and pauses 2 s between attempts (the provisioning rule), so this row includes that wait; what
it judges is the client's own time beside the backend's answers, the pauses and the helper.
"""
import re
import statistics
import sys
import time

from bench_tunnel import median_timeline, timeline

PROVISION_PAUSE = 2.0


def waits(c, helper, pressed, end):
    """The waits of one connect that the client does not own, in seconds: the backend's
    answers (each request from sent to answered), the provisioning pauses the rule sets, and
    the helper (its time stamps from the start call's arrival to its last one before `end`); and
    the pauses the client actually made (provisioning answer → next configuration request)."""
    backend, provisions, sent, paused, provisioned = 0.0, 0, {}, 0.0, None
    for t, msg in c.stamps(r"^api ", after=pressed):
        if t > end:
            break
        m = re.match(r"api sent \S+ (\S+)", msg)
        if m:
            sent[m.group(1)] = t
            if provisioned is not None and m.group(1) == "/vpn/config":
                paused += t - provisioned  # the client's own pause after a provisioning answer
                provisioned = None
            continue
        m = re.match(r"api answered (\S+) ", msg)
        if m and m.group(1) in sent:
            backend += t - sent.pop(m.group(1))
            if m.group(1).endswith("/vpn/provision"):
                provisions += 1
                provisioned = t
    # The helper's part is its start: from the start call's arrival to its last stamp (its
    # answer to the client's initialize comes at the press, beside the backend's requests).
    helper_stamps = helper.stamps(pressed, end)
    starts = [t for t, msg in helper_stamps if msg.startswith("request start")]
    tunnel = helper_stamps[-1][0] - starts[0] if starts else 0.0
    return backend, provisions, tunnel, paused


def first_connect_row(bench, helper):
    figures, budgets, steps, parts = [], [], [], []
    for _ in range(bench.runs):
        bench.account()  # a new account each run: nothing provisioned for it yet
        profile = bench.profile(True)
        c = bench.client(profile, name="first-connect")
        try:
            if not c.wait_for(r"^ready", 30):
                raise RuntimeError("the client did not get ready")
            time.sleep(1.0)
            pressed, stamp, frame = bench.press_until(c, "connected", 90)
            end = frame or stamp
            figures.append(end - pressed)
            backend, provisions, tunnel, paused = waits(c, helper, pressed, end)
            budgets.append(backend + provisions * PROVISION_PAUSE + tunnel)
            parts.append((backend, provisions, tunnel, paused))
            steps.append(timeline(c, helper, pressed, end))
            bench.press_until(c, "disconnected", 60)
        finally:
            c.stop()
    backend, provisions, tunnel, paused = (statistics.median(p[i] for p in parts) for i in range(4))
    own = [f - b for f, b in zip(figures, budgets)]
    bench.table.add("first_connect", "new account: press → PROTECTED (provisioning included)", "s", figures, budgets,
                    0.15, "budget",
                    f"provisioning included; reference: the waits the client does not own — backend answers "
                    f"{backend * 1000:.0f} ms, {provisions:g} provisioning pause(s) of {PROVISION_PAUSE:g} s, helper "
                    f"{tunnel * 1000:.0f} ms; the client's own steps {statistics.median(own) * 1000:.0f} ms (its pauses measured "
                    f"{paused * 1000:.0f} ms, from the provisioning answer to the next request)")
    bench.table.rows[-1]["steps_ms"] = median_timeline(steps)
    print("new account's first connect, median ms after the press of each step:", file=sys.stderr)
    for ms, label in median_timeline(steps):
        print(f"  {ms:8.1f}  {label}", file=sys.stderr)

