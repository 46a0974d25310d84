// The registration steps of the quillon module in their fixed order; the test-only module runs
// the same steps before its own.
#include "interpreter_exit.hpp"
#include "python_error.hpp"
#include "registration.hpp"

namespace quillon::python {

void register_module()
{
    register_exception_translation();
    register_interpreter_exit();
    register_converters();
    register_string_converter();
    register_error_code();
    register_utility();
    register_fingerprint();
    register_sha1_hash();
    register_sha256_hash();
    register_info_hash();
    register_entry_converters();
    register_torrent_handle();
    register_session();
    register_torrent_info();
    register_torrent_status();
    register_session_settings();
    register_version();
    register_alerts();
    register_datetime();
    register_peer_info();
    register_ip_filter();
    register_magnet_uri();
    register_create_torrent();
    register_file_storage();
    register_load_torrent();
}

} // namespace quillon::python
