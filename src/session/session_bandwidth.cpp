// Peer classes and the bandwidth channels that limit them.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/peer_class_set.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::make_address;

// One rule per row; the first row of each family maps everything to the global class.
struct class_range
{
    // Both ends belong to the range. They are kept as text and parsed when the filter is built;
    // make_address throws on malformed text.
    char const* first;
    char const* last;
    // Rows marked local are used only when local peers get a class of their own; otherwise the
    // catch-all row leaves them in the global class.
    bool local;
};

constexpr class_range peer_class_ranges_v4[] = {
    {"0.0.0.0", "255.255.255.255", false},    {"10.0.0.0", "10.255.255.255", true},
    {"172.16.0.0", "172.31.255.255", true},   {"192.168.0.0", "192.168.255.255", true},
    {"169.254.0.0", "169.254.255.255", true}, {"127.0.0.0", "127.255.255.255", true},
};

constexpr class_range peer_class_ranges_v6[] = {
    {"::0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    // The whole link-local block fe80::/10.
    {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"::1", "::1", true},
};

} // namespace

// Rows are added in table order, so the catch-all of each family goes in before the local ranges
// that narrow it.
void session_impl::init_peer_class_filter(bool unlimited_local)
{
    auto add = [&](auto const& table) {
        for (class_range const& r : table)
        {
            if (!unlimited_local && r.local) continue;
            peer_class_t const c = r.local ? m_local_peer_class : m_global_class;
            // The rule's value is a bit mask with one bit per class id: class 3 gives 1 << 3 = 8.
            // The id must be below 32, as a wider shift is undefined.
            m_peer_class_filter.add_rule(make_address(r.first), make_address(r.last), std::uint32_t(1) << c);
        }
    };
    add(peer_class_ranges_v4);
    add(peer_class_ranges_v6);
}

// The address picks the starting mask, and the type filter then adjusts it for the kind of socket.
std::uint32_t session_impl::peer_class_mask(address const& a, peer_class_type_filter::socket_type_t st) const
{
    return m_peer_class_type_filter.apply(st, m_peer_class_filter.access(a));
}

void session_impl::set_peer_classes(peer_class_set* s, address const& a, peer_class_type_filter::socket_type_t st)
{
    std::uint32_t const mask = peer_class_mask(a, st);
    for (peer_class_t i = 0; i < 32; ++i)
    {
        // A filter can still name a deleted class, because delete_peer_class leaves the filters
        // alone; such bits are skipped. A mask of 5 adds classes 0 and 2 if both exist. Classes
        // already in the set are not removed.
        if ((mask & (std::uint32_t(1) << i)) == 0 || m_classes.at(i) == nullptr) continue;
        s->add_class(m_classes, i);
    }
}

// The largest factor among the matching classes wins: 100 and 200 give 200. If no class matches,
// or none has a factor above zero, the result is 100.
int session_impl::connection_limit_factor(address const& a, peer_class_type_filter::socket_type_t st) const
{
    std::uint32_t const mask = peer_class_mask(a, st);
    int factor = 0;
    for (peer_class_t i = 0; i < 32; ++i)
    {
        peer_class const* pc = (mask & (std::uint32_t(1) << i)) != 0 ? m_classes.at(i) : nullptr;
        if (pc != nullptr) factor = std::max(factor, pc->connection_limit_factor);
    }
    return factor == 0 ? 100 : factor;
}

// One class with the flag is enough for the whole set.
bool session_impl::ignore_unchoke_slots_set(peer_class_set const& set) const
{
    for (int i = 0; i < set.num_classes(); ++i)
    {
        peer_class const* pc = m_classes.at(set.class_at(i));
        if (pc != nullptr && pc->ignore_unchoke_slots) return true;
    }
    return false;
}

// Fills dst with pointers to the throttled channels of the set's classes and returns how many were
// written. dst needs room for max entries; with max at 2, a third throttled class is left out. The
// channels still belong to their classes, so the pointers must not outlive them.
int session_impl::copy_pertinent_channels(peer_class_set const& set, int channel, bandwidth_channel** dst, int max)
{
    int n = 0;
    for (int i = 0; i < set.num_classes() && n < max; ++i)
    {
        peer_class* pc = m_classes.at(set.class_at(i));
        if (pc == nullptr || pc->channel[channel].throttle() == 0) continue;
        dst[n++] = &pc->channel[channel];
    }
    return n;
}

// Charges both amounts to every existing class in the set, throttled or not. The result is a bit
// mask: 1 if an upload limit is smaller than amount_up, 2 if a download limit is smaller than
// amount_down. With a download throttle of 1000 and amount_down at 1500, bit 2 is set; a throttle
// of 0 sets no bit.
int session_impl::use_quota_overhead(peer_class_set const& set, int amount_down, int amount_up)
{
    int ret = 0;
    for (int i = 0; i < set.num_classes(); ++i)
    {
        peer_class* pc = m_classes.at(set.class_at(i));
        if (pc == nullptr) continue;
        auto& up = pc->channel[0];
        auto& down = pc->channel[1];
        down.use_quota(amount_down);
        up.use_quota(amount_up);
        if (down.throttle() > 0 && down.throttle() < amount_down) ret |= 2;
        if (up.throttle() > 0 && up.throttle() < amount_up) ret |= 1;
    }
    return ret;
}

peer_class_t session_impl::create_peer_class(char const* label) { return m_classes.new_peer_class(label); }

// Gives up one reference instead of erasing the class outright; an unknown id is ignored.
void session_impl::delete_peer_class(peer_class_t id)
{
    if (m_classes.at(id) != nullptr) m_classes.decref(id);
}

peer_class_info session_impl::get_peer_class(peer_class_t id) const
{
    peer_class const* pc = m_classes.at(id);
    // An unknown id yields a default peer_class_info, so the caller cannot tell it from a class
    // with those values.
    return pc != nullptr ? pc->get_info() : peer_class_info();
}

void session_impl::set_peer_class(peer_class_t id, peer_class_info const& info)
{
    if (peer_class* pc = m_classes.at(id)) pc->set_info(info);
}

void session_impl::set_peer_class_filter(quillon::ip_filter const& f) { m_peer_class_filter = f; }

void session_impl::set_peer_class_type_filter(peer_class_type_filter const& f) { m_peer_class_type_filter = f; }

bandwidth_manager* session_impl::get_bandwidth_manager(int channel)
{
    // Channel 1 is download, as in use_quota_overhead; every other value selects upload.
    return channel == 1 ? &m_download_rate : &m_upload_rate;
}

} // namespace quillon::aux
