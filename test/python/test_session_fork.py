"""A session in a forked child, which has none of the session's threads: one inherited from the
parent is left alone when it goes and refuses calls that would wait for them, one made in the child
works, and the parent goes on unaffected. Each case forks from an interpreter of its own."""
import tempfile
import textwrap
import unittest

from session_fixture import check_cases

# Forks once the parent's session is seeding with a notify callable installed; the child runs the
# case and ends with its exit status; the parent then checks its own session still works.
PRELUDE = textwrap.dedent("""
    import os, sys, tempfile, threading, time, warnings
    import quillon
    import torrent_fixtures as tf
    from session_fixture import drain, quiet_settings, wait_until

    # The parent has threads: CPython warns that the child might hang, which is what is tested.
    warnings.simplefilter("ignore", DeprecationWarning)
    folder = tempfile.mkdtemp(dir=sys.argv[1])

    def seeded(name):
        torrent = tf.v1_single(3 * tf.PIECE, name=name)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(tf.content(3 * tf.PIECE))
        params = quillon.load_torrent_buffer(torrent.data)
        params.save_path = folder
        params.flags &= ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
        return params

    def session_with_a_seed(name):
        ses = quillon.session(quiet_settings(alert_mask=0x7fffffff))
        h = ses.add_torrent(seeded(name))
        if not wait_until(lambda: h.status().state == quillon.torrent_status.seeding):
            raise SystemExit("the torrent did not seed")
        return ses, h

    ses, h = session_with_a_seed("parent.bin")
    notified = []
    ses.set_alert_notify(lambda: notified.append(1))
    # The notify thread starts with the callable. Under the sanitizers (clang 14), a fork while a thread
    # is still starting leaves the child blocked in the allocator for good: the fork waits until it has
    # called the callable once.
    ses.post_session_stats()
    if not wait_until(lambda: notified):
        raise SystemExit("the notify callable was not called")

    def in_child(case):
        pid = os.fork()
        if pid == 0:
            try:
                case()
            except BaseException as e:
                # sys.exit in a case leaves through the interpreter's exit.
                if not isinstance(e, SystemExit) or e.code not in (0, None):
                    print(f"the child failed: {e!r}", file=sys.stderr, flush=True)
                    os._exit(1)
                raise
            os._exit(0)
        wait_for_child(pid)

    def wait_for_child(pid):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    raise SystemExit(f"the child ended with {os.waitstatus_to_exitcode(status)}")
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            raise SystemExit("the child hung")
        # The parent's session goes on: a new generation of alerts reaches the notify callable.
        ses.pop_alerts()
        notified.clear()
        ses.post_session_stats()
        if h.status().state != quillon.torrent_status.seeding or not wait_until(lambda: notified):
            raise SystemExit("the parent's session stopped")
""")

CASES = {
    "delete the inherited session": """
        def case():
            global ses, h
            del ses, h
        in_child(case)
    """,
    # Forked while the parent's notify callable runs, which the parent's exit handler would wait
    # for: the child's waits for no thread of the parent's.
    "leave the interpreter with the inherited session": """
        inside, leave = threading.Event(), threading.Event()
        def nf():
            notified.append(1)
            if not leave.is_set():
                inside.set()
                leave.wait(10)
        ses.set_alert_notify(nf)
        ses.post_session_stats()
        if not inside.wait(10):
            raise SystemExit("the notify callable was not called")
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        leave.set()
        wait_for_child(pid)
    """,
    "calls that would wait for the inherited session's threads or locks raise": """
        def case():
            for call in (h.status, ses.get_settings, ses.pop_alerts, lambda: ses.wait_for_alert(10),
                         lambda: ses.set_alert_notify(lambda: None), h.info_hash, h.info_hashes, h.torrent_file,
                         h.file_status):
                try:
                    call()
                except RuntimeError as e:
                    if str(e) != "invalid session handle used":
                        raise
                else:
                    raise AssertionError(f"{call} did not raise")
        in_child(case)
    """,
    # The child has the notify thread only: it ends once the callable has returned.
    "a child forked in the notify callable": """
        pids = []
        def nf():
            notified.append(1)
            if not pids:
                pids.append(os.fork())
        ses.set_alert_notify(nf)
        ses.post_session_stats()
        if not wait_until(lambda: pids):
            raise SystemExit("the notify callable was not called")
        if pids[0] != 0:
            wait_for_child(pids[0])
    """,
    # The child has none of the hashing's disk threads: the hashing stops once the callable has
    # returned, and the child's code goes on.
    "a child forked in a set_piece_hashes progress callable": """
        tree = os.path.join(folder, "tree")
        os.mkdir(tree)
        with open(os.path.join(tree, "data.bin"), "wb") as f:
            f.write(tf.content(64 * 16384))
        creator = quillon.create_torrent(quillon.list_files(tree), 16384, quillon.create_torrent.v1_only)
        pids = []
        def progress(piece):
            if not pids:
                pids.append(os.fork())
        try:
            quillon.set_piece_hashes(creator, folder, progress)
        except RuntimeError as e:
            if pids != [0] or str(e) != "Operation canceled":
                raise
            sys.exit(0)
        if pids == [0]:
            raise SystemExit("the child's hashing did not stop")
        wait_for_child(pids[0])
        creator.generate()
    """,
    "a session made in the child works": """
        def case():
            child, child_h = session_with_a_seed("child.bin")
            called = []
            child.set_alert_notify(lambda: called.append(1))
            child.post_session_stats()
            if not wait_until(lambda: called) or not drain(child):
                raise AssertionError("the child's session posted nothing")
            del child, child_h
            sys.exit(0)
        in_child(case)
    """,
}


class forked_child(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as folder:
            check_cases(self, PRELUDE, CASES, args=(folder,))


if __name__ == "__main__":
    unittest.main()
