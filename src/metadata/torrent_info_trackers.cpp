// torrent_info: adding trackers to the tiered list.
#include "quillon/torrent_info.hpp"

#include <algorithm>

#include "quillon/parse_url.hpp"

namespace quillon {

void torrent_info::add_tracker(std::string const& url, int tier, tracker_source source)
{
    if (std::ranges::any_of(m_urls, [&](announce_entry const& e) { return e.url == url; })) return;
    if (!validate_tracker_url(url)) return;

    announce_entry& entry = m_urls.emplace_back(url);
    entry.tier = static_cast<std::uint8_t>(tier);
    entry.source = static_cast<std::uint8_t>(source & 0xf);
    // Stable, so that trackers of one tier keep the order they were added in.
    std::ranges::stable_sort(m_urls, {}, &announce_entry::tier);
}

} // namespace quillon
