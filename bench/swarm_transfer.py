"""A torrent moved between two quillon sessions and between two aria2 clients, in one run, through the
same opentracker on 127.0.0.1, from RAM-backed folders (/dev/shm).

    python3.13 bench/swarm_transfer.py [MODULE_DIR] [MIB]

MODULE_DIR holds the quillon module (default: build/python beside this folder); MIB is the payload
(default 1024). Each download is timed from its start (quillon: add_torrent; aria2: launching the
downloading client) to verified completion (quillon: torrent_finished_alert, every piece hash-checked;
aria2: the client exiting with status 0 after checking every piece). The seeders are ready before the
clock starts. "ratio" is quillon's rate over aria2's.
"""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PIECE = 4 * 1024 * 1024
DEADLINE = 600


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_payload(path, mib):
    """MIB of pseudo-random bytes, made fast: a 1 MiB random block, each copy salted with its index."""
    block = os.urandom(1024 * 1024)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(hashlib.sha256(i.to_bytes(8, "little")).digest() + block[32:])


def make_torrent(quillon, folder, tracker_url):
    ct = quillon.create_torrent(quillon.list_files(os.path.join(folder, "payload.bin")), PIECE,
                                quillon.create_torrent.v1_only)
    ct.add_tracker(tracker_url)
    quillon.set_piece_hashes(ct, folder)
    return ct.generate_buf()


class opentracker:
    def __init__(self, root, port, info_hash_hex):
        program = shutil.which("opentracker")
        if not program:
            raise SystemExit("opentracker is not installed (./setup.sh installs it)")
        self.folder = os.path.join(root, "tracker")
        os.makedirs(self.folder)
        # opentracker drops its privileges: its folder must be readable to everyone.
        os.chmod(root, 0o755)
        os.chmod(self.folder, 0o755)
        with open(os.path.join(self.folder, "whitelist.txt"), "w") as f:
            f.write(info_hash_hex + "\n")
        os.chmod(os.path.join(self.folder, "whitelist.txt"), 0o644)
        self.port = port
        self.log = open(os.path.join(root, "opentracker.log"), "w")
        self.process = subprocess.Popen([program, "-i", "127.0.0.1", "-p", str(self.port), "-P", str(self.port), "-d", self.folder,
                                         "-w", "whitelist.txt", "-u", "nobody"],
                                        cwd=self.folder, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for_port(self.port)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


def wait_for_port(port):
    for _ in range(100):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise SystemExit("nothing listens on 127.0.0.1:%d" % port)


def aria2(torrent_file, folder, seed, log_path):
    program = shutil.which("aria2c")
    if not program:
        raise SystemExit("aria2c is not installed (./setup.sh installs it)")
    os.makedirs(folder, exist_ok=True)
    argv = [program, "--dir=" + folder, "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false", "--disable-ipv6=true", "--interface=127.0.0.1",
            "--listen-port=%d" % free_port(), "--no-conf=true", "--file-allocation=none", "--summary-interval=0",
            "--console-log-level=notice", "--bt-tracker-interval=1", "--check-integrity=true",
            "--seed-ratio=0.0" if seed else "--seed-time=0", torrent_file]
    return subprocess.Popen(argv, stdout=open(log_path, "w"), stderr=subprocess.STDOUT)


def time_aria2(root, torrent_file, payload):
    seed_dir = os.path.join(root, "aria2-seed")
    os.makedirs(seed_dir)
    os.link(payload, os.path.join(seed_dir, "payload.bin"))
    seeder = aria2(torrent_file, seed_dir, True, os.path.join(root, "aria2-seed.log"))
    try:
        # Listening once it has checked its copy (aria2 flushes its status lines late); a moment
        # more for its announce.
        wait_for_log(os.path.join(root, "aria2-seed.log"), "listening on TCP port", seeder)
        time.sleep(2)
        start = time.perf_counter()
        leecher = aria2(torrent_file, os.path.join(root, "aria2-get"), False, os.path.join(root, "aria2-get.log"))
        status = leecher.wait(DEADLINE)
        elapsed = time.perf_counter() - start
        if status != 0:
            raise SystemExit("aria2 failed (%d); see %s" % (status, os.path.join(root, "aria2-get.log")))
        return elapsed
    finally:
        seeder.terminate()
        seeder.wait(10)


def wait_for_log(path, text, process):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("%s exited early; see %s" % (process.args[0], path))
        with open(path) as f:
            if text in f.read():
                return
        time.sleep(0.1)
    raise SystemExit("%r never appeared in %s" % (text, path))


def settings(quillon):
    alerts = quillon.alert_category.status | quillon.alert_category.error | quillon.alert_category.tracker
    return {"enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
            "enable_ip_notifier": False, "listen_interfaces": "127.0.0.1:0", "alert_mask": int(alerts),
            "enable_outgoing_utp": False, "enable_incoming_utp": False,
            # Every peer is 127.0.0.1: one entry per address would keep only the first the tracker lists.
            "allow_multiple_connections_per_ip": True}


def added(quillon, ses, torrent_data, folder):
    params = quillon.load_torrent_buffer(torrent_data)
    params.save_path = folder
    params.flags = params.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
    return ses.add_torrent(params)


def time_quillon(quillon, root, torrent_data, payload):
    seed_dir = os.path.join(root, "quillon-seed")
    os.makedirs(seed_dir)
    os.link(payload, os.path.join(seed_dir, "payload.bin"))
    seeder = quillon.session(dict(settings(quillon), **quillon.high_performance_seed()))
    seed = added(quillon, seeder, torrent_data, seed_dir)
    deadline = time.monotonic() + DEADLINE
    while seed.status().state != quillon.torrent_status.seeding:
        if time.monotonic() > deadline:
            raise SystemExit("the quillon seeder never finished checking")
        time.sleep(0.05)
    # Its "started" announce has reached the tracker.
    while not any(isinstance(a, quillon.tracker_reply_alert) for a in seeder.pop_alerts()):
        if time.monotonic() > deadline:
            raise SystemExit("the quillon seeder never announced")
        seeder.wait_for_alert(200)

    leecher = quillon.session(settings(quillon))
    start = time.perf_counter()
    handle = added(quillon, leecher, torrent_data, os.path.join(root, "quillon-get"))
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise SystemExit("the quillon download did not finish in time")
        leecher.wait_for_alert(int(min(remaining, 1) * 1000))
        for a in leecher.pop_alerts():
            if isinstance(a, quillon.hash_failed_alert):
                raise SystemExit(a.message())
            if isinstance(a, quillon.torrent_finished_alert):
                elapsed = time.perf_counter() - start
                del handle, seed
                return elapsed


def main():
    module_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "python")
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    sys.path.insert(0, module_dir)
    import quillon

    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as root:
        payload_dir = os.path.join(root, "payload")
        os.makedirs(payload_dir)
        payload = os.path.join(payload_dir, "payload.bin")
        write_payload(payload, mib)
        port = free_port()
        torrent_data = make_torrent(quillon, payload_dir, "http://127.0.0.1:%d/announce" % port)
        tracker = opentracker(root, port, str(quillon.torrent_info(torrent_data).info_hash()))
        try:
            torrent_file = os.path.join(root, "payload.torrent")
            with open(torrent_file, "wb") as f:
                f.write(torrent_data)
            aria2_seconds = time_aria2(root, torrent_file, payload)
            quillon_seconds = time_quillon(quillon, root, torrent_data, payload)
        finally:
            tracker.stop()
    size = mib * 1024 * 1024
    load = os.getloadavg()[0]
    print("swarm_transfer %d MiB (load %.1f): aria2 %.1f MB/s, quillon %.1f MB/s, ratio %.2f (goal >= 2)"
          % (mib, load, size / aria2_seconds / 1e6, size / quillon_seconds / 1e6, aria2_seconds / quillon_seconds))


if __name__ == "__main__":
    main()
