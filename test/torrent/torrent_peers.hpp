// What the torrent tests drive a torrent with: connections attached to it, a disk that completes
// jobs when the test says, and torrents built on the network thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "quillon/aux/torrent.hpp"
#include "quillon/aux/unsupported_disk_io.hpp"
#include "support/session_loop.hpp"
#include "support/torrent_connection.hpp"

namespace quillon::test {

// Builds the torrent on the network thread, as the session does; rethrows here what it threw.
inline std::shared_ptr<aux::torrent> make_torrent(network_loop& loop, add_torrent_params p)
{
    std::shared_ptr<aux::torrent> t;
    std::exception_ptr failure;
    loop.on_network_thread([&] {
        try
        {
            t = std::make_shared<aux::torrent>(*loop.impl, false, std::move(p));
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return t;
}

// Holds the completions of stop, release and rename jobs until the test runs them.
class held_disk final : public aux::unsupported_disk_io
{
public:
    using aux::unsupported_disk_io::unsupported_disk_io;

    void async_stop_torrent(storage_index_t, std::function<void()> handler) override
    {
        held.push_back(std::move(handler));
    }
    void async_release_files(storage_index_t, std::function<void()> handler) override
    {
        held.push_back(std::move(handler));
    }
    void async_rename_file(storage_index_t, file_index_t index, std::string name, rename_file_handler handler) override
    {
        held.push_back([h = std::move(handler), index, n = std::move(name), this] { h(n, index, rename_result); });
    }

    // Runs on the network thread.
    void complete_all()
    {
        auto jobs = std::move(held);
        held.clear();
        for (auto& j : jobs) j();
    }

    std::vector<std::function<void()>> held;
    storage_error rename_result;
};

// A loop whose session's disk is a held_disk, reachable through `disk`.
struct held_disk_loop
{
    held_disk_loop()
        : loop([this](boost::asio::io_context& ios, settings_interface const&, aux::counters&) {
              auto d = std::make_unique<held_disk>(ios);
              disk = d.get();
              return d;
          })
    {}

    // Jobs still held go back to their torrents at the end, as a real disk finishes them, so that no
    // handler keeps its torrent past the test.
    ~held_disk_loop()
    {
        loop.on_network_thread([this] { disk->complete_all(); });
    }

    held_disk* disk = nullptr;
    network_loop loop;
};

} // namespace quillon::test
