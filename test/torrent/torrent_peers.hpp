// What the torrent tests drive a torrent with: a connection that leaves its torrent as a real one
// does, a disk that completes jobs when the test says, and torrents built on the network thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "quillon/aux/torrent.hpp"
#include "quillon/aux/unsupported_disk_io.hpp"
#include "support/connection_stub.hpp"
#include "support/session_loop.hpp"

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

// A connection of the session: disconnecting it takes it out of its torrent, which closes it in the
// session.
class torrent_connection final : public connection_stub, public std::enable_shared_from_this<torrent_connection>
{
public:
    explicit torrent_connection(aux::session_interface& ses) : m_ses(ses) {}

    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) override
    {
        // The first call wins.
        if (disconnecting) return;
        connection_stub::disconnect(ec, op, severity);
        // An attached connection is closed in the session by its torrent.
        if (auto t = torrent.lock())
            t->remove_peer(shared_from_this());
        else
            m_ses.close_connection(this);
    }

private:
    aux::session_interface& m_ses;
};

// Makes a connection the session knows, from `remote`, and attaches it to the torrent.
inline std::shared_ptr<torrent_connection> attach(aux::session_interface& ses, std::shared_ptr<aux::torrent> const& t,
                                                  char const* remote = "10.0.0.1", int port = 6881)
{
    auto c = std::make_shared<torrent_connection>(ses);
    c->remote_endpoint = {boost::asio::ip::make_address(remote), std::uint16_t(port)};
    c->torrent = t;
    ses.insert_peer(c);
    t->attach_peer(c);
    return c;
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
