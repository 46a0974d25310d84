// The session plugins every session starts with: one wrapper per built-in extension.
#include "quillon/aux/session_plugin_wrapper.hpp"
#include "quillon/extensions/i2p_pex.hpp"
#include "quillon/extensions/smart_ban.hpp"
#include "quillon/extensions/ut_metadata.hpp"
#include "quillon/extensions/ut_pex.hpp"
#include "quillon/session_params.hpp"

namespace quillon {

std::vector<std::shared_ptr<plugin>> default_plugins(bool const empty)
{
    std::vector<std::shared_ptr<plugin>> ret;
    if (empty) return ret;
    for (auto* factory :
         {&create_i2p_pex_plugin, &create_ut_pex_plugin, &create_ut_metadata_plugin, &create_smart_ban_plugin})
        ret.push_back(std::make_shared<aux::session_plugin_wrapper>(factory));
    return ret;
}

} // namespace quillon
