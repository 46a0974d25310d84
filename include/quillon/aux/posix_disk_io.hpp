// The portable disk back end: no threads, no queue, no cache, no file pool. Every operation does
// its work at once on the calling thread and posts its handler to the network thread.
#pragma once

#include "quillon/aux/disk_buffer_pool.hpp"
#include "quillon/aux/disk_interface_overrides.hpp"
#include "quillon/aux/posix_storage.hpp"
#include "quillon/aux/storage_slots.hpp"
#include "quillon/disk_interface.hpp"

#include <memory>
#include <vector>

namespace quillon::aux {

class posix_disk_io final : public disk_interface
{
public:
    posix_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt);
    ~posix_disk_io() override;

    QUILLON_DISK_STORAGE_OVERRIDES
    QUILLON_DISK_BLOCK_OVERRIDES
    QUILLON_DISK_FILE_OVERRIDES

    void update_stats_counters(counters& c) const override;
    std::vector<open_file_state> get_status(storage_index_t storage) const override;
    void abort(bool wait) override;
    void submit_jobs() override;
    void settings_updated() override;

private:
    posix_storage& storage(storage_index_t index) const;
    template <typename Handler, typename... Args>
    void post(Handler handler, Args... args);

    storage_slots<std::unique_ptr<posix_storage>> m_storages;
    settings_interface const& m_settings;
    disk_buffer_pool m_buffer_pool;
    counters& m_stats;
    boost::asio::io_context& m_ios;
};

} // namespace quillon::aux
