// A disk back end that keeps storage indices and refuses every job with "operation not
// supported", posted like a real completion: the base of the fakes that stand in for the disk.
#pragma once

#include "quillon/aux/disk_interface_overrides.hpp"
#include "quillon/aux/storage_slots.hpp"
#include "quillon/disk_interface.hpp"

#include <memory>
#include <vector>

namespace quillon::aux {

class unsupported_disk_io : public disk_interface
{
public:
    explicit unsupported_disk_io(boost::asio::io_context& ios) noexcept : m_ios(ios) {}
    ~unsupported_disk_io() override;

    QUILLON_DISK_STORAGE_OVERRIDES
    QUILLON_DISK_BLOCK_OVERRIDES
    QUILLON_DISK_FILE_OVERRIDES

    void update_stats_counters(counters&) const override {}
    std::vector<open_file_state> get_status(storage_index_t) const override { return {}; }
    void abort(bool) override {}
    void submit_jobs() override {}
    void settings_updated() override {}

private:
    struct storage
    {
        file_storage const* files = nullptr;
        std::shared_ptr<void> owner;
    };

    template <typename Handler>
    void post(Handler handler);

    boost::asio::io_context& m_ios;
    storage_slots<storage> m_storages;
};

} // namespace quillon::aux
