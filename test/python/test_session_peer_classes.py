"""session's peer classes: the seven-key dictionary both ways, partial and bad dictionaries, filters."""
import unittest

import quillon
import quillon_test as lt
from session_fixture import quiet_settings, session_case, wait_until


PEER_CLASS_KEYS = ["ignore_unchoke_slots", "connection_limit_factor", "label", "upload_limit", "download_limit",
                   "upload_priority", "download_priority"]


class peer_classes(session_case):
    def test_global_class_round_trip(self):
        gid = quillon.session.global_peer_class_id
        info = self.ses.get_peer_class(gid)
        self.assertEqual(sorted(info), sorted(PEER_CLASS_KEYS))
        self.assertEqual(info["label"], "global")
        self.ses.set_peer_class(gid, info)
        self.assertTrue(wait_until(lambda: self.ses.get_peer_class(gid) == info))

    def test_partial_and_bad_dictionaries(self):
        cid = self.ses.create_peer_class("mine")
        self.assertIsInstance(cid, int)
        full = {"ignore_unchoke_slots": True, "connection_limit_factor": 150, "label": "mine", "upload_limit": 1000,
                "download_limit": 2000, "upload_priority": 3, "download_priority": 4}
        self.ses.set_peer_class(cid, full)
        self.assertTrue(wait_until(lambda: self.ses.get_peer_class(cid) == full))
        with self.assertRaises(KeyError) as cm:
            self.ses.set_peer_class(cid, {"upload_limit": 5, "bogus": 1})
        self.assertEqual(cm.exception.args[0], "unknown name in peer_class_info: bogus")
        with self.assertRaises(TypeError):
            self.ses.set_peer_class(cid, {"upload_limit": "fast"})
        self.assertEqual(self.ses.get_peer_class(cid), full)
        # Missing keys keep the class's values; the label alone starts empty.
        self.ses.set_peer_class(cid, {"upload_limit": 7000})
        self.assertTrue(wait_until(lambda: self.ses.get_peer_class(cid)["upload_limit"] == 7000))
        self.assertEqual(self.ses.get_peer_class(cid), dict(full, upload_limit=7000, label=""))
        self.ses.delete_peer_class(cid)

    def test_filters(self):
        # The test module's own copy of the classes, whose session it can look into.
        ses = lt.session(quiet_settings())
        local, tcp = lt.session.local_peer_class_id, lt.session.tcp_peer_class_id
        tcp_socket, utp_socket = lt.peer_class_type_filter.tcp_socket, lt.peer_class_type_filter.utp_socket
        f = lt.ip_filter()
        f.add_rule("127.0.0.1", "127.0.0.1", 1 << local)
        ses.set_peer_class_filter(f)
        tf_ = lt.peer_class_type_filter()
        tf_.add(tcp_socket, tcp)
        ses.set_peer_class_type_filter(tf_)
        # The address's classes from the first filter, the socket type's added by the second; both
        # filters replaced the session's own, which gave every address the global class.
        for ip, socket_type, classes in (("127.0.0.1", tcp_socket, 1 << local | 1 << tcp),
                                         ("127.0.0.1", utp_socket, 1 << local),
                                         ("127.0.0.2", tcp_socket, 1 << tcp),
                                         ("127.0.0.2", utp_socket, 0)):
            with self.subTest(ip=ip, socket_type=socket_type):
                self.assertEqual(lt.peer_class_mask(ses, ip, int(socket_type)), classes)


if __name__ == "__main__":
    unittest.main()
