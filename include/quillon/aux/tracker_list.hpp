// A torrent's trackers in tier order, found by URL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillon/aux/tracker_entry.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class tracker_list
{
public:
    // False for an empty URL, and for a URL already listed, whose entry takes the new source bits.
    // A new entry goes after the last one whose tier is not greater.
    bool add_tracker(announce_entry const& e);
    // The given entries, duplicates merged into their first, then stably sorted by tier.
    void replace(std::vector<announce_entry> const& entries);
    // Each "udp://" tracker trades places with the first earlier non-UDP tracker of the same host.
    void prefer_udp();

    tracker_entry* find(std::string_view url);
    // Counts from the back when negative.
    tracker_entry& nth(int index);
    tracker_entry* first() noexcept { return m_entries.empty() ? nullptr : m_entries.front().get(); }

    // The tracker that last answered an announce; null after a replacement.
    tracker_entry* last_working() const noexcept { return m_last_working; }
    void set_last_working(tracker_entry* e) noexcept { m_last_working = e; }
    // The last working tracker's URL, empty when none.
    std::string current_tracker() const;
    bool any_verified() const noexcept;
    // Some endpoint of some tracker has a slot that has not failed since it last answered.
    bool any_working() const noexcept;

    // Moves the entry behind every other entry of its tier.
    void deprioritize(tracker_entry& e);
    // The tracker is given up after its next failure.
    static void never_retry(tracker_entry& e) noexcept { e.fail_limit = 1; }

    // Every slot is due at once and announces "started" again.
    void reset_all();
    // Every slot of every endpoint: next and minimum announce times.
    void set_announce_times(time_point32 t);
    // The same, for the enabled endpoints' slots that have not sent "completed".
    void set_announce_times_unless_completed(time_point32 t);
    // A torrent complete from the start never owes "completed".
    void mark_complete_sent();
    // Every endpoint is tried again.
    void enable_all_endpoints();

    std::size_t size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }

    template <typename F>
    void for_each(F f)
    {
        for (auto const& e : m_entries) f(*e);
    }
    template <typename F>
    void for_each(F f) const
    {
        for (auto const& e : m_entries) f(std::as_const(*e));
    }

private:
    // Entries stay in place while the order changes.
    std::vector<std::unique_ptr<tracker_entry>> m_entries;
    std::unordered_map<std::string, tracker_entry*> m_by_url;
    tracker_entry* m_last_working = nullptr;
};

} // namespace quillon::aux
