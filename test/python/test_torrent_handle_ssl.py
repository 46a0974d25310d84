"""set_ssl_certificate and set_ssl_certificate_buffer: what an SSL torrent loads, and the error alerts
that name what failed to load. Certificates are made here by the openssl tool."""
import gc
import os
import tempfile
import time
import unittest

import outside_programs
import quillon_test as lt
import torrent_fixtures as tf
from session_fixture import drain, pop_until, quiet_settings

LABELS = ("[certificate]", "[private key]", "[dh params]")


def openssl(*args):
    outside_programs.run(("openssl",) + args, check=True, capture_output=True, timeout=60)


def make_credentials(folder):
    """A self-signed certificate, its key and DH parameters, as PEM files in folder; their paths."""
    cert, key, dh = (os.path.join(folder, name) for name in ("cert.pem", "key.pem", "dh.pem"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=*",
            "-days", "1", "-keyout", key, "-out", cert)
    # A named group: nothing to generate.
    openssl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "dh_param:ffdhe2048", "-out", dh)
    return cert, key, dh


def read(path):
    with open(path) as f:
        return f.read()


def torrent_params(folder, root_certificate=""):
    """A small v1 torrent without its data, started at once; SSL when given a root certificate."""
    params = lt.load_torrent_file(tf.v1_single().write(folder))
    params.save_path = folder
    params.flags = params.flags & ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
    params.root_certificate = root_certificate
    return params


def error_messages(ses, count, timeout=10.0):
    """The messages of the next count torrent_error_alerts; then none may follow."""
    deadline = time.monotonic() + timeout
    errors = []
    while len(errors) < count and time.monotonic() < deadline:
        ses.wait_for_alert(100)
        errors += [a.message() for a in ses.pop_alerts() if isinstance(a, lt.torrent_error_alert)]
    errors += [m for m in drain(ses) if " ERROR: " in m]
    return errors


def label_of(message):
    return next((label for label in LABELS if message.endswith(" " + label)), message)


class ssl_certificates(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.ses = lt.session(quiet_settings())

    def tearDown(self):
        del self.ses
        gc.collect()
        self.folder.cleanup()

    def add_ssl_torrent(self):
        cert, key, dh = make_credentials(self.folder.name)
        h = self.ses.add_torrent(torrent_params(self.folder.name, read(cert)))
        pop_until(self.ses, lambda m: m.endswith(" needs SSL certificate"))
        return h, cert, key, dh

    def test_a_torrent_without_ssl_refuses_the_files_and_ignores_the_buffers(self):
        h = self.ses.add_torrent(torrent_params(self.folder.name))
        h.set_ssl_certificate_buffer("cert", "key", "dh")
        h.set_ssl_certificate("cert.pem", "key.pem", "dh.pem")
        [error] = error_messages(self.ses, 1)
        self.assertIn("not an SSL torrent", error)

    def test_buffers_load_or_name_the_part_that_failed(self):
        h, cert, key, dh = self.add_ssl_torrent()
        good = {"cert": read(cert), "private_key": read(key), "dh_params": read(dh)}
        cases = (
            ({}, []),
            ({"cert": "not a certificate"}, ["[certificate]"]),
            ({"private_key": "not a key"}, ["[private key]"]),
            ({"dh_params": "not a group"}, ["[dh params]"]),
            ({"cert": "", "private_key": "", "dh_params": ""}, list(LABELS)),
        )
        # Calls run in order, so the labels come in the order of the cases.
        for change, _ in cases:
            h.set_ssl_certificate_buffer(**dict(good, **change))
        expected = [label for _, labels in cases for label in labels]
        errors = error_messages(self.ses, len(expected))
        self.assertEqual([label_of(e) for e in errors], expected)

    def test_files_load_or_name_the_file_that_failed(self):
        h, cert, key, dh = self.add_ssl_torrent()
        h.set_ssl_certificate(cert, key, dh)
        missing = os.path.join(self.folder.name, "none.pem")
        h.set_ssl_certificate(cert, key, missing, passphrase="")
        [error] = error_messages(self.ses, 1)
        self.assertTrue(error.endswith(" " + missing), error)


if __name__ == "__main__":
    unittest.main()
