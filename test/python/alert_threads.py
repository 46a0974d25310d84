"""Threads that pop, wait for and read one session's alerts at once.

Run as a script, in a process of its own: a crash or a hang ends only that process. Every read gives
either the alert's true values or RuntimeError "alert is no longer valid". Exits 0 after printing
"ok" once every shape ran every round.

    alert_threads.py [seconds per shape and round] [rounds]
"""
import sys
import threading
import time
import warnings

from session_fixture import SESSION_LOG, drain, quiet_session

SETTINGS_LINE = "applying settings pack, reopen_listen_port=false"


class reads:
    """What one thread saw. Each thread has its own, so counting needs no lock."""

    def __init__(self):
        self.live = 0
        self.stale = 0
        self.lines = 0

    def read(self, alert):
        try:
            # The log line three ways: the base method, the class's own method, and the deprecated
            # one, whose warning runs before the alert is read.
            values = (alert.message(), alert.what(), alert.category(), str(alert), alert.log_message(),
                      alert.msg())
        except RuntimeError as e:
            if str(e) != "alert is no longer valid":
                raise
            self.stale += 1
            return
        message, what, category, text, line, deprecated_line = values
        if what != "log" or category != SESSION_LOG or not message == text == line == deprecated_line:
            raise AssertionError(f"a live alert read {values!r}")
        self.live += 1
        self.lines += message == SETTINGS_LINE


def run_threads(targets, seconds):
    """Runs each target(deadline, reads) on its own thread; returns their reads, raising the first error."""
    deadline = time.monotonic() + seconds
    results = [reads() for _ in targets]
    errors = []

    def guarded(target, result):
        try:
            target(deadline, result)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=pair) for pair in zip(targets, results)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def producer(ses):
    def produce(deadline, _):
        # Each call logs one line on the network thread. apply_settings only queues its work: every
        # hundredth round waits for the network thread to catch up (get_settings is answered in
        # turn), so a loaded machine does not leave a backlog that takes minutes to drain at the end.
        calls = 0
        while time.monotonic() < deadline:
            ses.apply_settings({})
            calls += 1
            if calls % 100 == 0:
                ses.get_settings()
    return produce


def previous_batch_shape(ses, seconds):
    """One thread pops and reads its own batch, which no one else pops; two read the batch it published
    last, live or already popped again."""
    published = [[]]

    def popper(deadline, result):
        # On a loaded machine this thread may get no turn before the deadline: it then goes on alone,
        # logging lines itself, until it has read one (at most 30 s more).
        while time.monotonic() < deadline or (result.lines == 0 and time.monotonic() < deadline + 30):
            alone = time.monotonic() >= deadline
            if alone:
                ses.apply_settings({})
            ses.wait_for_alert(0)
            batch = ses.pop_alerts()
            # One read only, so that the readers run mostly while this thread pops. Alone, it reads
            # them all: each apply_settings logs the settings line and then two lines of the listen
            # interfaces, so a batch popped whole never ends with the settings line.
            for alert in batch if alone else batch[-1:]:
                result.read(alert)
            if result.stale:
                raise AssertionError("the only popping thread found its own batch stale")
            if batch:
                published[0] = batch

    def reader(deadline, result):
        # As the popper, a reader that got no turn before the deadline goes on until it has read
        # one alert, live or stale (at most 30 s more).
        while time.monotonic() < deadline or (result.live + result.stale == 0
                                               and time.monotonic() < deadline + 30):
            for alert in published[0]:
                result.read(alert)

    results = run_threads([producer(ses), producer(ses), popper, reader, reader], seconds)
    popped, readers = results[2], results[3:]
    if popped.lines == 0:
        raise AssertionError("the popping thread read no settings line")
    if sum(r.live + r.stale for r in readers) == 0:
        raise AssertionError("the readers read nothing")
    return popped.live + sum(r.live for r in readers), sum(r.stale for r in readers)


def own_batch_shape(ses, seconds):
    """Two threads each pop and read their own batch."""

    def popper(deadline, result):
        while time.monotonic() < deadline:
            ses.wait_for_alert(0)
            for alert in ses.pop_alerts():
                result.read(alert)

    results = run_threads([producer(ses), producer(ses), popper, popper], seconds)
    poppers = results[2:]
    if sum(r.lines for r in poppers) == 0:
        raise AssertionError("the popping threads read no settings line")
    return sum(r.live for r in poppers), sum(r.stale for r in poppers)


def check_stale(alert):
    try:
        alert.message()
    except RuntimeError as e:
        if str(e) == "alert is no longer valid":
            return
        raise
    raise AssertionError("an alert of an earlier pop still read")


def main():
    warnings.simplefilter("ignore", DeprecationWarning)
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.5
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for round_number in range(rounds):
        for shape in (previous_batch_shape, own_batch_shape):
            ses = quiet_session(alert_mask=SESSION_LOG, alert_queue_size=1000000)
            drain(ses)
            notified = []
            # Runs on the session's notify thread, taking the interpreter lock.
            ses.set_alert_notify(lambda: notified.append(1))
            live, stale = shape(ses, seconds)
            if not notified:
                raise AssertionError("the notify callback never ran")
            ses.apply_settings({})
            ses.wait_for_alert(10000)
            kept = ses.pop_alerts()[0]
            ses.apply_settings({})
            ses.wait_for_alert(10000)
            last = ses.pop_alerts()[0]
            check_stale(kept)
            del ses
            check_stale(last)
            print(f"round {round_number} {shape.__name__}: {live} live reads, {stale} stale")
    print("ok")


if __name__ == "__main__":
    main()
