"""session's peer classes: the seven-key dictionary both ways, partial and bad dictionaries, filters."""
import gc
import unittest

import quillon
from session_fixture import quiet_session, wait_until


class session_case(unittest.TestCase):
    def setUp(self):
        self.ses = quiet_session()

    def tearDown(self):
        del self.ses
        gc.collect()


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
        f = quillon.ip_filter()
        f.add_rule("127.0.0.1", "127.0.0.1", 1 << quillon.session.local_peer_class_id)
        self.ses.set_peer_class_filter(f)
        tf_ = quillon.peer_class_type_filter()
        tf_.add(quillon.peer_class_type_filter.tcp_socket, quillon.session.tcp_peer_class_id)
        self.ses.set_peer_class_type_filter(tf_)



if __name__ == "__main__":
    unittest.main()
