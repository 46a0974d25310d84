// The registration steps that fill the quillon module, one per Python family, in import order.
#pragma once

namespace quillon::python {

// Every step below, in this order.
void register_module();

void register_converters();
void register_string_converter();
void register_error_code();
void register_utility();
void register_fingerprint();
void register_sha1_hash();
void register_sha256_hash();
void register_info_hash();
void register_entry_converters();
void register_torrent_handle();
void register_session();
void register_torrent_info();
void register_torrent_status();
void register_session_settings();
void register_version();
void register_alerts();
void register_datetime();
void register_peer_info();
void register_ip_filter();
void register_magnet_uri();
void register_create_torrent();
void register_file_storage();
void register_load_torrent();

} // namespace quillon::python
