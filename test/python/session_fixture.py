"""Sessions for tests: nothing reaches beyond loopback, and helpers that wait for alerts."""
import gc
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import quillon

SESSION_LOG = 0x2000


def quiet_settings(**extra):
    settings = {"enable_dht": False, "dht_bootstrap_nodes": "", "enable_lsd": False, "enable_upnp": False,
                "enable_natpmp": False, "enable_ip_notifier": False, "webtorrent_stun_server": "",
                "listen_interfaces": "127.0.0.1:0"}
    settings.update(extra)
    return settings


def quiet_session(**extra):
    return quillon.session(quiet_settings(**extra))


def logging_session():
    """A session that posts log alerts as it starts and whenever settings are applied."""
    return quiet_session(alert_mask=SESSION_LOG)


class session_case(unittest.TestCase):
    """A quiet session and a temporary folder for each test, both gone after it."""
    session_settings = {}

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.ses = quiet_session(**self.session_settings)

    def tearDown(self):
        del self.ses
        gc.collect()
        self.folder.cleanup()


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def pop_until(ses, predicate, timeout=10.0):
    """Pops alerts until a message satisfies predicate; returns every message popped, in order."""
    deadline = time.monotonic() + timeout
    messages = []
    while time.monotonic() < deadline:
        ses.wait_for_alert(100)
        batch = [a.message() for a in ses.pop_alerts()]
        messages += batch
        if any(predicate(m) for m in batch):
            return messages
    raise AssertionError("no such alert arrived")


def drain(ses, quiet_ms=300, rounds=50):
    """Pops alerts until none arrives for quiet_ms; returns every message popped, in order."""
    messages = []
    for _ in range(rounds):
        if not ses.wait_for_alert(quiet_ms):
            return messages
        messages += [a.message() for a in ses.pop_alerts()]
    raise AssertionError("alerts kept coming")


def run_scripts(scripts, args=(), timeout=120.0):
    """Runs each script of a {name: source} table in an interpreter of its own, all at once, in this
    folder and with args as its arguments: a crash or a hang ends only that interpreter. Returns
    {name: (returncode, stdout, stderr)}; the returncode of a script killed at the timeout is None."""
    here = os.path.dirname(os.path.abspath(__file__))
    deadline = time.monotonic() + timeout
    running = {}
    for name, source in scripts.items():
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        running[name] = (subprocess.Popen([sys.executable, "-c", source, *args], cwd=here, stdout=out, stderr=err), out, err)
    results = {}
    for name, (child, out, err) in running.items():
        try:
            returncode = child.wait(max(deadline - time.monotonic(), 0))
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            returncode = None
        texts = []
        for f in (out, err):
            with f:
                f.seek(0)
                texts.append(f.read().decode(errors="replace"))
        results[name] = (returncode, *texts)
    return results


def check_scripts(test, scripts, args=()):
    """Runs the scripts as run_scripts does: each must exit 0 having printed only "done"."""
    for name, (returncode, out, err) in run_scripts(scripts, args).items():
        with test.subTest(name):
            test.assertEqual(returncode, 0, err)
            test.assertEqual(out, "done\n")


def check_cases(test, prelude, cases, args=()):
    """check_scripts over prelude + each case of a {name: source} table + print('done')."""
    check_scripts(test, {name: prelude + textwrap.dedent(body) + "print('done')\n" for name, body in cases.items()},
                  args)
