"""Run by test_torrent_handle_live in a subprocess: every torrent_handle method that waits for the
network thread runs in a loop while alerts keep reaching a Python notify function, which needs the
interpreter lock. A method that waited with the lock held would keep the notify function from
running while it waits; a hang ends by the parent's timeout."""
import sys
import tempfile
import threading
import time
import warnings

import quillon_test as lt
import torrent_fixtures as tf
from session_fixture import quiet_settings, wait_until
from test_torrent_handle_live import seeding_torrent

# Each method runs until this many notifications arrived during its loop, for at most SECONDS.
NOTIFICATIONS = 5
SECONDS = 5.0


def main():
    warnings.simplefilter("ignore")
    folder = tempfile.TemporaryDirectory()
    torrent, params = seeding_torrent(folder.name)
    ses = lt.session(quiet_settings(alert_mask=0x7FFFFFFF))
    notified = []
    ses.set_alert_notify(lambda: notified.append(1))
    h = ses.add_torrent(params)
    if not wait_until(lambda: h.status().state == lt.torrent_status.seeding):
        return "the torrent never seeded"

    stop = threading.Event()

    def churn():
        # Each pop opens a generation whose first alert, posted on the network thread, wakes the
        # notify function's thread. Waiting for that alert before the next request keeps requests from
        # piling up on the network thread faster than it answers them, which left each method
        # waiting behind a hundred of them in the sanitizer build.
        while not stop.is_set():
            h.post_status()
            ses.wait_for_alert(1000)
            ses.pop_alerts()

    thread = threading.Thread(target=churn)
    thread.start()
    calls = {
        "trackers": h.trackers, "get_file_priorities": h.get_file_priorities,
        "file_priorities": h.file_priorities, "file_priority": lambda: h.file_priority(0),
        "add_piece": lambda: h.add_piece(0, "x" * tf.PIECE, 0), "super_seeding": h.super_seeding,
        "is_seed": h.is_seed, "is_finished": h.is_finished, "has_metadata": h.has_metadata,
        "is_paused": h.is_paused, "is_auto_managed": h.is_auto_managed, "write_resume_data": h.write_resume_data,
        "name": h.name, "save_path": h.save_path, "make_magnet_uri": lambda: lt.make_magnet_uri(h),
        "set_metadata": lambda: h.set_metadata(torrent.info_section), "get_peer_info": h.get_peer_info,
    }
    quiet = []
    try:
        for name, call in calls.items():
            before = len(notified)
            deadline = time.monotonic() + SECONDS
            while len(notified) - before < NOTIFICATIONS and time.monotonic() < deadline:
                call()
            print(name, len(notified) - before, flush=True)
            if len(notified) == before:
                quiet.append(name)
    finally:
        stop.set()
        thread.join()
    return "no notification while these ran: %s" % quiet if quiet else None


if __name__ == "__main__":
    sys.exit(main())
