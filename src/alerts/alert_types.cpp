// Construction and messages of the torrent, peer and tracker alert bases and of alerts_dropped_alert.
#include "quillon/alert_types.hpp"

#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"

namespace quillon {

using aux::tcp_endpoint;

// Takes the first three bytes of a hash as six hex digits, so bytes 0x12 0x34 0x56 read 123456. A
// torrent with both hashes shows the v2 one, and the dashes keep the same width when there is
// neither.
std::string short_hash_text(info_hash_t const& hashes)
{
    auto const digits = [](auto const& hash) { return to_hex({hash.data(), 3}); };
    if (hashes.has_v2()) return digits(hashes.v2);
    if (hashes.has_v1()) return digits(hashes.v1);
    return "------";
}

torrent_alert::torrent_alert(alert_string_arena& arena, torrent_alert_origin const& origin)
    : handle(origin.handle), m_arena(arena)
{
    // A torrent that is gone has neither name nor hashes; one without a name yet shows its hash.
    if (handle.is_valid())
    {
        // ih refers to the member just assigned, so the fallback name is built from the alert's
        // own copy of the hashes. It spells out the full hash, unlike the six digits in message().
        info_hash_t const& ih = m_info_hashes = origin.info_hashes;
        if (!origin.name.empty())
            m_name_idx = arena.copy_string(origin.name);
        else
            m_name_idx = arena.copy_string(ih.has_v2() ? to_hex({ih.v2.data(), ih.v2.size()})
                                                       : to_hex({ih.v1.data(), ih.v1.size()}));
    }
    // Runs for an invalid handle too, where no string was copied and m_name_idx still has its
    // initial value.
    name = arena.ptr(m_name_idx);
}

// A torrent gone since has no hashes left to show.
std::string torrent_alert::message() const
{
    return short_hash_text(handle.is_valid() ? m_info_hashes : info_hash_t());
}

peer_alert::peer_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                       sha1_hash const& peer_id)
    : torrent_alert(arena, h), ep(peer), pid(peer_id)
{
    // A peer held as a hash leaves both of these at their initial values; ep is the member that
    // covers either kind.
    if (auto const* tcp = std::get_if<tcp_endpoint>(&ep)) endpoint = ip = *tcp;
}

std::string peer_alert::message() const
{
    // A hash peer prints its first four bytes, as eight digits.
    std::string ret = torrent_alert::message() + " peer ";
    if (auto const* tcp = std::get_if<tcp_endpoint>(&ep))
        ret += print_endpoint(*tcp);
    else if (auto const* dest = std::get_if<sha256_hash>(&ep))
        ret += to_hex({dest->data(), 4});
    return ret;
}

tracker_alert::tracker_alert(alert_string_arena& arena, torrent_alert_origin const& h, tcp_endpoint const& local,
                             std::string_view tracker_url, protocol_version v)
    : torrent_alert(arena, h),
      local_endpoint(local),
      version(v),
      url(tracker_url),
      m_url_idx(arena.copy_string(tracker_url))
{}

std::string tracker_alert::message() const
{
    return torrent_alert::message() + " (" + tracker_url() + ")[" + print_endpoint(local_endpoint)
           + (version == protocol_version::V1 ? "-v1]" : "-v2]");
}

alerts_dropped_alert::alerts_dropped_alert(alert_string_arena&, std::bitset<128> const& dropped)
    : dropped_alerts(dropped)
{}

std::string alerts_dropped_alert::message() const
{
    std::string ret = "dropped alerts: ";
    for (int type = 0; type < num_alert_types; ++type)
    {
        // Bit n stands for alert type n. test() throws for a position past the bitset, so
        // num_alert_types must not exceed 128.
        if (!dropped_alerts.test(static_cast<std::size_t>(type))) continue;
        ret += alert_name(type);
        ret += ' ';
    }
    return ret;
}

} // namespace quillon
