// The disk interface the session hands its torrents and connections: each job they queue is
// handed to the disk threads at the end of the network thread's turn, so no caller has to.
#pragma once

#include "quillon/aux/disk_interface_overrides.hpp"

namespace quillon::aux {

class session_interface;

class submitting_disk final : public disk_interface
{
public:
    // `ses` coalesces the submissions of one turn into one.
    submitting_disk(disk_interface& disk, session_interface& ses) noexcept : m_disk(disk), m_ses(ses) {}

    // The back end the jobs go to.
    disk_interface& back_end() const noexcept { return m_disk; }

    QUILLON_DISK_STORAGE_OVERRIDES
    QUILLON_DISK_BLOCK_OVERRIDES
    QUILLON_DISK_FILE_OVERRIDES
    void update_stats_counters(counters& c) const override;
    std::vector<open_file_state> get_status(storage_index_t storage) const override;
    void abort(bool wait) override;
    void submit_jobs() override;
    void settings_updated() override;

private:
    disk_interface& m_disk;
    session_interface& m_ses;
};

} // namespace quillon::aux
