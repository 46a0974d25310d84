"""The session's enums, flag scopes, value classes and module functions."""
import unittest
import warnings

import quillon


class enums_and_scopes(unittest.TestCase):
    def test_flag_values_the_text_singles_out(self):
        cases = [
            (quillon.torrent_flags.default_flags, 0x560B8),
            (quillon.add_torrent_params_flags_t.default_flags, 0x560B8),
            (quillon.torrent_flags.seed_mode, 1),
            (quillon.torrent_flags.default_dont_download, 0x800000),
            (quillon.add_torrent_params_flags_t.flag_pinned, 0x4000),
            (quillon.session_flags_t.add_default_plugins, 1),
            (quillon.session_flags_t.start_default_features, 2),
            (quillon.session_flags_t.paused, 4),
            (quillon.options_t.delete_files, 1),
            (quillon.storage_mode_t.storage_mode_sparse, 1),
            (quillon.save_state_flags_t.save_settings, 1),
            (quillon.save_state_flags_t.save_tracker_proxy, 0x400),
            # A 32-bit flag reaches Python without bit 31.
            (quillon.save_state_flags_t.all, 2147483647),
            (quillon.listen_on_flags_t.listen_no_system_port, 2),
            (quillon.metric_type_t.gauge, 1),
        ]
        for value, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(value, expected)

    def test_older_torrent_flag_names_match_the_new_ones(self):
        for name in dir(quillon.add_torrent_params_flags_t):
            if name.startswith("flag_") and hasattr(quillon.torrent_flags, name[5:]):
                with self.subTest(name):
                    self.assertEqual(getattr(quillon.add_torrent_params_flags_t, name),
                                     getattr(quillon.torrent_flags, name[5:]))

    def test_one_two_four_scopes(self):
        for scope, names in [(quillon.write_flags, ["allow_missing_piece_layer", "no_http_seeds", "include_dht_nodes"]),
                             (quillon.announce_flags_t, ["seed", "implied_port", "ssl_torrent"])]:
            with self.subTest(scope.__name__):
                self.assertEqual([getattr(scope, n) for n in names], [1, 2, 4])

    def test_port_mapping_protocols(self):
        self.assertEqual(quillon.portmap_protocol.udp, 2)
        self.assertEqual(quillon.portmap_protocol.tcp, 1)
        self.assertEqual(quillon.protocol_type.udp, quillon.portmap_protocol.udp)
        self.assertEqual(quillon.session.udp, quillon.portmap_protocol.udp)
        self.assertEqual(quillon.session.tcp, quillon.protocol_type.tcp)
        self.assertEqual(quillon.portmap_transport.upnp, 1)

    def test_session_class_attributes(self):
        s = quillon.session
        self.assertEqual((s.global_peer_class_id, s.tcp_peer_class_id, s.local_peer_class_id), (0, 1, 2))
        self.assertEqual((s.reopen_map_ports, s.delete_files, s.delete_partfile), (1, 1, 2))

    def test_plugin_names(self):
        self.assertEqual((quillon.create_ut_metadata_plugin, quillon.create_ut_pex_plugin,
                          quillon.create_smart_ban_plugin), ("ut_metadata", "ut_pex", "smart_ban"))


class peer_class_type_filter(unittest.TestCase):
    def test_new_filter_keeps_every_mask(self):
        f = quillon.peer_class_type_filter()
        for st in range(7):
            self.assertEqual(f.apply(st, 0x12345), 0x12345)

    def test_disallow_and_add(self):
        f = quillon.peer_class_type_filter()
        tcp = quillon.peer_class_type_filter.tcp_socket
        f.disallow(tcp, 0)
        f.add(tcp, 3)
        self.assertEqual(f.apply(tcp, 1), 8)
        self.assertEqual(f.apply(quillon.peer_class_type_filter.utp_socket, 1), 1)
        f.remove(tcp, 3)
        f.allow(tcp, 0)
        self.assertEqual(f.apply(tcp, 1), 1)

    def test_class_ids_of_32_or_more_are_ignored(self):
        f = quillon.peer_class_type_filter()
        f.add(quillon.peer_class_type_filter.tcp_socket, 32)
        self.assertEqual(f.apply(0, 0), 0)

    def test_socket_type_must_be_the_enum(self):
        with self.assertRaises(TypeError):
            quillon.peer_class_type_filter().add(0, 1)


class metrics(unittest.TestCase):
    def test_metrics_round_trip_through_find(self):
        metrics = quillon.session_stats_metrics()
        self.assertEqual(len({m.name for m in metrics}), len(metrics))
        for m in metrics:
            self.assertEqual(quillon.find_metric_idx(m.name), m.value_index)
            self.assertIsInstance(m.type, quillon.metric_type_t)

    def test_unknown_metric(self):
        self.assertEqual(quillon.find_metric_idx("no.such.metric"), -1)


class session_params(unittest.TestCase):
    def test_settings_read_a_new_dict_each_time(self):
        p = quillon.session_params({"user_agent": "x"})
        first = p.settings
        first["user_agent"] = "changed"
        self.assertEqual(p.settings, {"user_agent": "x"})
        p.settings = {"connections_limit": 7}
        self.assertEqual(p.settings, {"connections_limit": 7})
        self.assertEqual(quillon.session_params().settings, {})

    def test_disk_io_constructor_reads_the_default(self):
        p = quillon.session_params()
        p.disk_io_constructor = "mmap_disk_io_constructor"
        self.assertEqual(p.disk_io_constructor, "default_disk_io_constructor")

    def test_write_and_read_round_trip(self):
        p = quillon.session_params({"user_agent": "round trip", "connections_limit": 33})
        p.dht_state.nodes = [("10.0.0.1", 6881)]
        buf = quillon.write_session_params_buf(p)
        self.assertIsInstance(buf, bytes)
        for back in (quillon.read_session_params(buf), quillon.read_session_params(quillon.write_session_params(p))):
            self.assertEqual(back.settings, {"user_agent": "round trip", "connections_limit": 33})
            self.assertEqual(back.dht_state.nodes, [("10.0.0.1", 6881)])
        only_settings = quillon.read_session_params(buf, flags=quillon.save_state_flags_t.save_settings)
        self.assertEqual(only_settings.dht_state.nodes, [])
        self.assertIsInstance(quillon.write_session_params(p), dict)

    def test_undecodable_buffer_raises(self):
        for buf in (b"d3:foo", b"l" * 200 + b"e" * 200):
            with self.subTest(buf=buf[:10]):
                with self.assertRaises(RuntimeError):
                    quillon.read_session_params(buf)


class dht_state(unittest.TestCase):
    def test_lists_are_read_and_assigned_whole(self):
        s = quillon.session_params().dht_state
        s.nodes = [("10.0.0.1", 1), ("10.0.0.2", 2)]
        s.nodes6 = [("::1", 3)]
        read = s.nodes
        read.append(("10.0.0.3", 3))
        self.assertEqual(s.nodes, [("10.0.0.1", 1), ("10.0.0.2", 2)])
        self.assertEqual(s.nodes6, [("::1", 3)])

    def test_node_ids_pair_an_address_with_a_hash(self):
        s = quillon.dht_state()
        ident = quillon.sha1_hash(b"a" * 20)
        s.nids = [("10.0.0.1", ident)]
        self.assertEqual(s.nids, [("10.0.0.1", ident)])
        with self.assertRaises(RuntimeError):
            s.nids = [("not an address", ident)]

    def test_parameters_keep_changes_made_through_their_state(self):
        p = quillon.session_params()
        p.dht_state.nodes = [("10.0.0.9", 9)]
        self.assertEqual(p.dht_state.nodes, [("10.0.0.9", 9)])


class session_status(unittest.TestCase):
    def test_deprecated(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaisesRegex(DeprecationWarning, "^session_status is deprecated$"):
                quillon.session_status()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            status = quillon.session_status()
        self.assertEqual((status.upload_rate, status.total_download, status.active_requests), (0, 0, []))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaisesRegex(DeprecationWarning, "^session_status is deprecated$"):
                status.utp_stats
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertEqual(status.utp_stats, dict.fromkeys(
                ["num_idle", "num_syn_sent", "num_connected", "num_fin_sent", "num_close_wait"], 0))


if __name__ == "__main__":
    unittest.main()
