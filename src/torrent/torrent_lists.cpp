// The torrent's places in the session's torrent lists.
#include <vector>

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"

namespace quillon::aux {

static_assert(session_interface::num_torrent_lists == 8, "a torrent keeps one link per session list");

void torrent::update_list(int list, bool in)
{
    if (m_abort) in = false;
    auto& link = m_links[static_cast<std::size_t>(list)];
    std::vector<torrent*>& torrents = m_ses.torrent_list(list);
    if (in)
    {
        if (link >= 0) return;
        torrents.push_back(this);
        link = static_cast<std::int32_t>(torrents.size()) - 1;
    }
    else
    {
        if (link < 0) return;
        auto const slot = static_cast<std::size_t>(link);
        // The session empties its lists when it shuts down; then there is nothing to take out.
        if (slot < torrents.size() && torrents[slot] == this)
        {
            torrent* last = torrents.back();
            torrents[slot] = last;
            last->m_links[static_cast<std::size_t>(list)] = link;
            torrents.pop_back();
        }
        // Last, as the moved torrent may be this one.
        link = -1;
    }
    if (should_log()) debug_log("*** UPDATE LIST [ %s : %d ]", session_interface::torrent_list_names[list], int(in));
}

} // namespace quillon::aux
