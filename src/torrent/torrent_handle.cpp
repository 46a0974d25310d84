// The torrent handle's reads answered on the caller's thread, the magnet link it gives, and its
// invalid-handle error.
#include "quillon/torrent_handle.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/error_code.hpp"
#include "quillon/impl/torrent_handle.hpp"
#include "quillon/magnet_uri.hpp"

namespace quillon {

namespace {

// The torrent of a read that takes one of its locks on the caller's thread, none when it is gone.
// In a forked child a thread of the parent may have held that lock at the fork, for good: the read
// throws there, as a call to the network thread does.
std::shared_ptr<aux::torrent> read_here(std::weak_ptr<aux::torrent> const& w)
{
    auto t = w.lock();
    if (t && t->inherited()) throw_error(errors::invalid_session_handle);
    return t;
}

} // namespace

info_hash_t torrent_handle::info_hashes() const
{
    auto const t = read_here(m_torrent);
    return t ? t->info_hashes() : info_hash_t();
}

sha1_hash torrent_handle::info_hash() const { return info_hashes().get_best(); }

std::shared_ptr<torrent_info const> torrent_handle::torrent_file() const
{
    auto const t = read_here(m_torrent);
    return t ? t->torrent_file_copy() : nullptr;
}

std::vector<open_file_state> torrent_handle::file_status() const
{
    auto const t = read_here(m_torrent);
    return t ? t->open_files() : std::vector<open_file_state>();
}

std::string make_magnet_uri(torrent_handle const& handle)
{
    if (!handle.is_valid()) return {};
    // The link names the torrent, its trackers and seeds; the peers it knows and the files it skips
    // are not shared.
    add_torrent_params p;
    try
    {
        handle.sync_call([&p](aux::torrent& t) {
            p.info_hashes = t.info_hashes();
            p.name = t.name();
            t.trackers().for_each([&p](auto const& e) { p.trackers.push_back(e.url); });
            auto const seeds = t.web_seeds();
            p.url_seeds.assign(seeds.begin(), seeds.end());
        });
    }
    catch (system_error const&)
    {
        // Gone since the check above.
        return {};
    }
    return make_magnet_uri(p);
}

void torrent_handle::throw_invalid_handle() { throw_error(errors::invalid_torrent_handle); }

} // namespace quillon
