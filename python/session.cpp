// Python session class: register_session, in the order its families are registered.
#include "add_torrent_params.hpp"
#include "registration.hpp"
#include "session_object.hpp"
#include "settings_dict.hpp"

#include "quillon/storage_mode.hpp"

#include <boost/python.hpp>

namespace quillon::python {

namespace bp = boost::python;

void register_session()
{
    register_settings_pack_converters();
    register_session_values();
    register_add_torrent_params();
    register_session_params();

    // The values are not exported to the enclosing scope, so Python reaches them through
    // storage_mode_t.
    bp::enum_<storage_mode_t>("storage_mode_t")
        .value("storage_mode_allocate", storage_mode_allocate)
        .value("storage_mode_sparse", storage_mode_sparse);

    register_session_flag_scopes();
    // Default arguments such as the fingerprint become Python objects during this call, so their
    // types must be registered by now; register_module runs register_fingerprint before
    // register_session for that one.
    register_session_class();
    register_session_state_flags();
    register_settings_presets();
    register_resume_data_functions();
    register_session_metrics();
}

} // namespace quillon::python
