// How a threaded back end's storage goes once its last hold is dropped, on whatever thread: the
// storage at once, then the torrent it kept alive, which only the network thread may free. Every
// hold of a storage shares this one release, so no path of any pool can free a torrent elsewhere.
#pragma once

#include "quillon/aux/disk_io_thread_pool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace quillon::aux {

// The deleter of a storage made for `torrent`, whose network thread runs `ios`.
template <typename Storage>
class storage_release
{
public:
    storage_release(boost::asio::io_context& ios, std::shared_ptr<void> torrent) noexcept
        : m_ios(&ios), m_torrent(std::move(torrent))
    {}

    void operator()(Storage* s) noexcept
    {
        // The storage reads the torrent's file list until it is gone.
        delete s;
        // A disk thread holds work on the loop, so the loop runs this before it can end. Anywhere
        // else is the network thread, or a thread that tears the engine down after its loop ended.
        if (m_torrent && disk_thread_loop() == m_ios) boost::asio::post(*m_ios, [t = std::move(m_torrent)] {});
        m_torrent.reset();
    }

private:
    boost::asio::io_context* m_ios;
    std::shared_ptr<void> m_torrent;
};

} // namespace quillon::aux
