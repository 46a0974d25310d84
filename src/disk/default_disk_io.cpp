// The default disk subsystem until a file back end exists: it runs no threads and queues nothing.
#include "quillon/disk_interface.hpp"

namespace quillon {

namespace {

class disabled_disk_io final : public disk_interface
{
public:
    void update_stats_counters(aux::counters&) const override {}
    void abort(bool) override {}
    void submit_jobs() override {}
    void settings_updated() override {}
};

} // namespace

std::unique_ptr<disk_interface> default_disk_io_constructor(boost::asio::io_context&, settings_interface const&,
                                                            aux::counters&)
{
    return std::make_unique<disabled_disk_io>();
}

} // namespace quillon
