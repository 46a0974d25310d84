// The repairs the settings store makes to the values it is given.
#include "quillon/aux/setting_repairs.hpp"

#include "quillon/settings_pack.hpp"

#include <algorithm>

namespace quillon::aux {

namespace {

struct setting_floor
{
    int id;
    int lowest;
};

// Below these the file pool's eviction never ends, an HTTP reply's buffer is grown to the largest
// size there is, and a disk object made with the value runs none of its jobs.
constexpr setting_floor int_setting_floors[] = {
    {settings_pack::file_pool_size, 0},
    {settings_pack::max_http_recv_buffer_size, 0},
    {settings_pack::aio_threads, 0},
};

} // namespace

int repaired_int_setting(int id, int value) noexcept
{
    auto const floor = std::ranges::find(int_setting_floors, id, &setting_floor::id);
    return floor == std::end(int_setting_floors) ? value : std::max(value, floor->lowest);
}

} // namespace quillon::aux
