// A torrent's trackers in tier order, found by URL.
#include "quillon/aux/tracker_list.hpp"

#include <algorithm>

#include "quillon/parse_url.hpp"

namespace quillon::aux {

namespace {

// Keeps announce entries in tier order and finds them by URL. The vector owns the entries and sets
// their order, while the map holds plain pointers to the same objects, so both must change
// together. Moving entries within the vector leaves those pointers valid, which lets prefer_udp
// and deprioritize reorder it without touching the map. The remaining methods look entries up or
// write the announce state kept for each endpoint and info-hash slot.
bool is_udp(std::string_view url) { return url.starts_with("udp://"); }

} // namespace

// A URL already listed is not added twice: its source bits are merged into the existing entry,
// whose tier stays as it was, and the result is false, as for an empty URL.
bool tracker_list::add_tracker(announce_entry const& e)
{
    if (e.url.empty()) return false;
    if (auto* existing = find(e.url))
    {
        existing->source |= e.source;
        return false;
    }
    auto entry = std::make_unique<tracker_entry>(e);
    // Searching backwards stops at the last entry whose tier is not above the new one, and base()
    // is the place right behind it. With tiers 0, 1, 1, 2 a new tier 1 entry goes in at index 3.
    auto const pos = std::find_if(m_entries.rbegin(), m_entries.rend(),
                                  [tier = entry->tier](auto const& t) { return t->tier <= tier; });
    // Has to precede the insert, which moves entry away.
    m_by_url.emplace(entry->url, entry.get());
    m_entries.insert(pos.base(), std::move(entry));
    return true;
}

void tracker_list::replace(std::vector<announce_entry> const& entries)
{
    m_entries.clear();
    m_by_url.clear();
    for (auto const& e : entries)
    {
        if (e.url.empty()) continue;
        if (auto* existing = find(e.url))
        {
            existing->source |= e.source;
            continue;
        }
        auto entry = std::make_unique<tracker_entry>(e);
        m_by_url.emplace(entry->url, entry.get());
        m_entries.push_back(std::move(entry));
    }
    // Stable, so entries of equal tier keep the order the caller gave them.
    std::ranges::stable_sort(m_entries, {}, [](auto const& t) { return t->tier; });
    // The clear above freed the former entries, so a pointer kept to one of them would dangle.
    m_last_working = nullptr;
}

// Each udp entry trades places with the first earlier non-udp entry of the same host. Tier values
// travel with their entries: an http entry of tier 0 followed by a udp one of tier 1 ends as tiers
// 1, 0.
void tracker_list::prefer_udp()
{
    for (std::size_t i = 0; i < m_entries.size(); ++i)
    {
        if (!is_udp(m_entries[i]->url)) continue;
        std::string const host = parse_url_host_port(m_entries[i]->url).hostname;
        for (std::size_t j = 0; j < i; ++j)
        {
            if (is_udp(m_entries[j]->url) || parse_url_host_port(m_entries[j]->url).hostname != host) continue;
            std::swap(m_entries[i], m_entries[j]);
            break;
        }
    }
}

tracker_entry* tracker_list::find(std::string_view url)
{
    auto const it = m_by_url.find(std::string(url));
    return it == m_by_url.end() ? nullptr : it->second;
}

// Negative indices count from the end, -1 being the last entry. The index must lie between -size
// and size - 1; it is not checked, and an empty list has no valid one.
tracker_entry& tracker_list::nth(int index)
{
    auto const i = index < 0 ? std::ptrdiff_t(m_entries.size()) + index : std::ptrdiff_t(index);
    return *m_entries[std::size_t(i)];
}

std::string tracker_list::current_tracker() const
{
    return m_last_working == nullptr ? std::string() : m_last_working->url;
}

bool tracker_list::any_verified() const noexcept
{
    return std::ranges::any_of(m_entries, [](auto const& e) { return e->verified; });
}

bool tracker_list::any_working() const noexcept
{
    return std::ranges::any_of(
        m_entries, [](auto const& e) { return std::ranges::any_of(e->endpoints, &announce_endpoint::is_working); });
}

void tracker_list::deprioritize(tracker_entry& e)
{
    auto const it = std::ranges::find(m_entries, &e, [](auto const& p) { return p.get(); });
    if (it == m_entries.end()) return;
    // After prefer_udp a tier's entries need not stand together, so the last one of the tier is
    // looked for in the whole rest of the list.
    auto const last_of_tier = std::find_if(m_entries.rbegin(), std::make_reverse_iterator(it),
                                           [&e](auto const& p) { return p->tier == e.tier; });
    // base() is one past the tier's last entry, so e lands in that entry's place and those between
    // move up by one. Tiers 0, 0, 1 with the first entry passed swap the first two; an e that is
    // already last stays put.
    std::rotate(it, it + 1, last_of_tier.base());
}

// Leaves complete_sent as it is, so a completion already reported is not forgotten.
void tracker_list::reset_all()
{
    for (auto const& e : m_entries)
        for (auto& ep : e->endpoints)
            for (auto& slot : ep.info_hashes)
            {
                slot.next_announce = announce_infohash::not_set;
                slot.min_announce = announce_infohash::not_set;
                slot.start_sent = false;
            }
}

void tracker_list::mark_complete_sent()
{
    for (auto const& e : m_entries)
        for (auto& ep : e->endpoints)
            for (auto& slot : ep.info_hashes) slot.complete_sent = true;
}

// min_announce moves along with next_announce, so the earlier minimum does not outlast the new
// time. Disabled endpoints and slots whose completion was sent keep their times.
void tracker_list::set_announce_times_unless_completed(time_point32 t)
{
    for (auto const& e : m_entries)
        for (auto& ep : e->endpoints)
        {
            if (!ep.enabled) continue;
            for (auto& slot : ep.info_hashes)
            {
                if (slot.complete_sent) continue;
                slot.next_announce = t;
                slot.min_announce = t;
            }
        }
}

void tracker_list::set_announce_times(time_point32 t)
{
    for (auto const& e : m_entries)
        for (auto& ep : e->endpoints)
            for (auto& slot : ep.info_hashes)
            {
                slot.next_announce = t;
                slot.min_announce = t;
            }
}

void tracker_list::enable_all_endpoints()
{
    for (auto const& e : m_entries)
        for (auto& ep : e->endpoints) ep.enabled = true;
}

} // namespace quillon::aux
