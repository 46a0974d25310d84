// Telling writers to stop and to go on.
#include "quillon/aux/disk_watermark.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quillon::aux {

// Tells writers to pause when the block count reaches the maximum and to resume once it has fallen
// to a lower mark. The gap keeps them from stopping and starting around a single level. A maximum
// of 100 gives a low mark of 75 and, as 100 / 8 is 12, a high mark of 84.
void disk_watermark::set_max(int max_blocks) noexcept
{
    std::int64_t const max = max_blocks;
    m_max = max_blocks;
    m_low = static_cast<int>(std::min<std::int64_t>(max / 4 * 3, 715827882));
    m_high = static_cast<int>(std::min<std::int64_t>(max / 8 * 7, 1073741823));
}

bool disk_watermark::has_back_pressure(int level, std::shared_ptr<disk_observer> const& observer)
{
    if (level < m_max) return false;
    m_exceeded = true;
    if (observer) m_observers.emplace_back(observer);
    return true;
}

std::optional<int> disk_watermark::flush_target(int level) const noexcept
{
    // After the maximum was hit, flushing goes on below the high mark, because waiting writers
    // resume only at the low one.
    if (level >= m_high || m_exceeded) return m_low;
    return std::nullopt;
}

void disk_watermark::check_level(int level)
{
    if (!m_exceeded || level > m_low) return;
    m_exceeded = false;
    // Posted even on the network thread: the owner holds its mutex here.
    boost::asio::post(m_ios, [observers = std::exchange(m_observers, {})] {
        for (auto const& weak : observers)
        {
            // An observer destroyed in the meantime is skipped.
            if (auto const observer = weak.lock()) observer->on_disk_buffers_available();
        }
    });
}

} // namespace quillon::aux
