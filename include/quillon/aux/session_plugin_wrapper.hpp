// The session plugin that hands each new torrent the plugin made by a torrent-plugin factory.
#pragma once

#include "quillon/client_data.hpp"
#include "quillon/extensions.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace quillon::aux {

// Returns null when it has no plugin for the torrent.
using torrent_plugin_factory = std::function<std::shared_ptr<torrent_plugin>(torrent_handle const&, client_data_t)>;

// Every hook but new_torrent keeps the default of the plugin base.
class session_plugin_wrapper final : public plugin
{
public:
    explicit session_plugin_wrapper(torrent_plugin_factory factory) : m_factory(std::move(factory)) {}

    // An empty factory throws std::bad_function_call.
    std::shared_ptr<torrent_plugin> new_torrent(torrent_handle const& torrent, client_data_t user_data) override
    {
        return m_factory(torrent, user_data);
    }

private:
    torrent_plugin_factory m_factory;
};

} // namespace quillon::aux
