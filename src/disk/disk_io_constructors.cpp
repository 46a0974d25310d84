// The named back-end factories.
#include "quillon/aux/mmap_disk_io.hpp"
#include "quillon/aux/posix_disk_io.hpp"
#include "quillon/aux/pread_disk_io.hpp"

namespace quillon {

// Builds a disk back end on the heap and hands it to the caller as the sole owner, typed only as
// disk_interface. The four factories share one signature, so one can stand in for another wherever
// a function of that shape is expected. None returns null: a failed allocation leaves as an
// exception.
std::unique_ptr<disk_interface> pread_disk_io_constructor(boost::asio::io_context& ios,
                                                          settings_interface const& settings, aux::counters& counters)
{
    return std::make_unique<aux::pread_disk_io>(ios, settings, counters);
}

std::unique_ptr<disk_interface> mmap_disk_io_constructor(boost::asio::io_context& ios,
                                                         settings_interface const& settings, aux::counters& counters)
{
    return std::make_unique<aux::mmap_disk_io>(ios, settings, counters);
}

std::unique_ptr<disk_interface> posix_disk_io_constructor(boost::asio::io_context& ios,
                                                          settings_interface const& settings, aux::counters& counters)
{
    return std::make_unique<aux::posix_disk_io>(ios, settings, counters);
}

// Forwards to the pread factory instead of naming the class, so a change to how that back end is
// built reaches callers of the default too.
std::unique_ptr<disk_interface> default_disk_io_constructor(boost::asio::io_context& ios,
                                                            settings_interface const& settings, aux::counters& counters)
{
    return pread_disk_io_constructor(ios, settings, counters);
}

} // namespace quillon
