"""session.pop_alerts on one thread, popping and wrapping 10,000 log alerts per call, for two builds
of the module in one run: a reference (say, main's) and a candidate (say, the working tree's).

    pop_alerts.py REFERENCE_MODULE_DIR CANDIDATE_MODULE_DIR [rounds]

Each round times both builds, each in a fresh interpreter, in alternating order. The rates come
from each build's fastest pop (the least disturbed by other work on the machine): both in alerts per
second, and "ratio", the candidate's rate over the reference's.
"""
import os
import subprocess
import sys
import time

BATCH = 10000
POPS_PER_RUN = 20


def run_pops():
    """In the child: the seconds each of POPS_PER_RUN pops of BATCH alerts took."""
    import quillon

    ses = quillon.session({"enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                           "listen_interfaces": "127.0.0.1:0", "alert_mask": 0x2000, "alert_queue_size": 4 * BATCH})
    while ses.wait_for_alert(300):
        ses.pop_alerts()
    times = []
    for _ in range(POPS_PER_RUN):
        for _ in range(BATCH):
            ses.apply_settings({})
        # A call that waits for the network thread: every line above is queued when it returns.
        ses.get_settings()
        start = time.perf_counter()
        popped = ses.pop_alerts()
        times.append(time.perf_counter() - start)
        if len(popped) != BATCH:
            raise SystemExit(f"popped {len(popped)} alerts, not {BATCH}")
        del popped
    return times


def time_build(module_dir):
    env = dict(os.environ, PYTHONPATH=module_dir, PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True, capture_output=True, text=True)
    return min(float(t) for t in out.stdout.split())


def main():
    if sys.argv[1:] == ["--child"]:
        print(*run_pops())
        return
    reference_dir, candidate_dir = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    reference = candidate = float("inf")
    for r in range(rounds):
        if r % 2:
            reference = min(reference, time_build(reference_dir))
            candidate = min(candidate, time_build(candidate_dir))
        else:
            candidate = min(candidate, time_build(candidate_dir))
            reference = min(reference, time_build(reference_dir))
    print(f"reference {BATCH / reference:,.0f} alerts/s, candidate {BATCH / candidate:,.0f} alerts/s, "
          f"ratio {reference / candidate:.3f}")


if __name__ == "__main__":
    main()
