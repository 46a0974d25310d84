// Reads arbitrary datagrams as if the kernel's route socket had sent them.
#include <cstddef>
#include <cstdint>

#include "quillon/aux/ip_change_notifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    quillon::aux::reports_address_change({reinterpret_cast<char const*>(data), size});
    return 0;
}
