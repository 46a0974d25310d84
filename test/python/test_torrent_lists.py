"""The list builders shared by the torrent handle and the alerts: trackers, download queue, peers, files."""
import unittest

import quillon_test

SLOT_KEYS = ["message", "last_error", "next_announce", "min_announce", "scrape_incomplete", "scrape_complete",
             "scrape_downloaded", "fails", "updating", "start_sent", "complete_sent"]


class trackers(unittest.TestCase):
    def test_keys_in_order(self):
        for entry in quillon_test.tracker_records():
            self.assertEqual(list(entry), ["url", "trackerid", "tier", "fail_limit", "source", "verified"]
                             + SLOT_KEYS + ["endpoints", "send_stats"])

    def test_entry_without_endpoints(self):
        bare = quillon_test.tracker_records()[0]
        self.assertEqual((bare["url"], bare["trackerid"], bare["tier"], bare["fail_limit"], bare["source"]),
                         ("http://127.0.0.1:1/announce", "id", 3, 4, 2))
        self.assertIs(bare["verified"], True)
        self.assertIs(bare["send_stats"], True)
        self.assertEqual(bare["endpoints"], [])
        defaults = {"message": "", "last_error": {"value": 0, "category": ""}, "next_announce": None,
                    "min_announce": None, "scrape_incomplete": 0, "scrape_complete": 0, "scrape_downloaded": 0,
                    "fails": 0, "updating": False, "start_sent": False, "complete_sent": False}
        self.assertEqual({k: bare[k] for k in SLOT_KEYS}, defaults)
        self.assertEqual(list(bare["last_error"]), ["value", "category"])

    def test_endpoint_with_both_slots(self):
        entry = quillon_test.tracker_records()[1]
        self.assertEqual(entry["message"], "v1 message")
        self.assertEqual(entry["last_error"], {"value": 20, "category": "quillon"})
        self.assertEqual((entry["fails"], entry["scrape_complete"], entry["scrape_incomplete"]), (5, 9, -1))
        [ep] = entry["endpoints"]
        self.assertEqual(list(ep), ["local_address", "info_hashes"] + SLOT_KEYS)
        self.assertEqual(ep["local_address"], ("127.0.0.1", 6881))
        v1, v2 = ep["info_hashes"]
        self.assertEqual(v1["message"], "v1 message")
        self.assertEqual((v2["message"], v2["updating"]), ("v2 message", True))
        self.assertEqual(ep["message"], "v1 message")
        # Stored times are always numbers, "not set" included.
        for slot in (v1, v2, ep):
            self.assertIsInstance(slot["next_announce"], int)
            self.assertIsInstance(slot["min_announce"], int)


class download_queue(unittest.TestCase):
    def test_pieces_and_blocks(self):
        first, second = quillon_test.download_queue_records()
        self.assertEqual(list(first), ["piece_index", "blocks_in_piece", "blocks"])
        self.assertEqual((first["piece_index"], first["blocks_in_piece"]), (5, 2))
        self.assertEqual(first["blocks"], [
            {"state": 0, "num_peers": 0, "bytes_progress": 0, "block_size": 0, "peer": ("0.0.0.0", 0)},
            {"state": 1, "num_peers": 1, "bytes_progress": 100, "block_size": 16384, "peer": ("127.0.0.2", 6883)},
        ])
        self.assertEqual(second, {"piece_index": 6, "blocks_in_piece": 0, "blocks": []})


class peers_and_files(unittest.TestCase):
    def test_peer_objects(self):
        peers = quillon_test.peer_records()
        self.assertEqual([type(p) for p in peers], [quillon_test.peer_info] * 2)
        self.assertEqual(peers[0].up_speed, 101)

    def test_file_progress(self):
        self.assertEqual(quillon_test.file_progress_records(), [0, 5000000000, 7])


if __name__ == "__main__":
    unittest.main()
