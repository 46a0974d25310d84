// The check of a torrent's files at start, the same for every storage kind.
#pragma once

#include "quillon/add_torrent_params.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/settings_pack.hpp"

#include <string>
#include <vector>

namespace quillon::aux {

// Prepares the files, then asks for a full check when the resume data (may be null) does not
// hold or, without resume data, when any of the torrent's files is already there.
template <typename Storage>
disk_status_t check_storage_files(Storage& s, settings_interface const& settings, add_torrent_params const* rd,
                                  std::vector<std::string> const& links, storage_error& se)
{
    add_torrent_params const defaults;
    add_torrent_params const& resume = rd != nullptr ? *rd : defaults;
    disk_status_t status = s.initialize(settings, se);
    if (se) return status | disk_status::fatal_disk_error;
    bool const ok = s.verify_resume_data(resume, links, se);
    if (settings.get_bool(settings_pack::no_recheck_incomplete_resume)) return status;
    if (contains_resume_data(resume))
    {
        if (!ok) status |= disk_status::need_full_check;
        return status;
    }
    storage_error ignored;
    if (s.has_any_file(ignored)) status |= disk_status::need_full_check;
    return status;
}

} // namespace quillon::aux
