// Back pressure on writers: when a back end holds too many unwritten blocks, writers are told to
// stop, and released on the network thread once the level has fallen to the low watermark. The
// owner calls every member under its own mutex.
#pragma once

#include "quillon/disk_observer.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quillon::aux {

class disk_watermark
{
public:
    explicit disk_watermark(boost::asio::io_context& ios) noexcept : m_ios(ios) {}

    // The limit in blocks; the watermarks follow from it.
    void set_max(int max_blocks) noexcept;
    // True when the writer must stop; its observer is then told when it may go on.
    bool has_back_pressure(int level, std::shared_ptr<disk_observer> const& observer);
    // The level to flush down to, when flushing is due.
    std::optional<int> flush_target(int level) const noexcept;
    // Called whenever the level has fallen; releases the waiting writers at or below low.
    void check_level(int level);

    int max() const noexcept { return m_max; }
    int high() const noexcept { return m_high; }
    int low() const noexcept { return m_low; }
    bool exceeded() const noexcept { return m_exceeded; }

private:
    int m_max = 0;
    int m_high = 0;
    int m_low = 0;
    bool m_exceeded = false;
    std::vector<std::weak_ptr<disk_observer>> m_observers;
    boost::asio::io_context& m_ios;
};

} // namespace quillon::aux
