// The flags of a block read for a peer or for read_piece, as the settings ask for them.
#pragma once

#include "quillon/disk_interface.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// Volatile (kept out of the OS page cache) when disk_io_read_mode disables the OS cache.
inline disk_job_flags_t disk_read_flags(settings_interface const& settings)
{
    return settings.get_int(settings_pack::disk_io_read_mode) == settings_pack::disable_os_cache
               ? disk_job_flags::volatile_read
               : disk_job_flags_t{};
}

} // namespace quillon::aux
