// Reads the processor-feature flags at static initialisation; off x86 they are false.
#include "quillon/aux/cpuid.hpp"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace quillon::aux {
namespace {

bool leaf1_ecx_bit(unsigned bit) noexcept
{
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx >> bit) & 1u;
#else
    (void)bit;
    return false;
#endif
}

} // namespace

bool const cpu_popcnt_flag = leaf1_ecx_bit(23);
bool const cpu_sse42_flag = leaf1_ecx_bit(20);

} // namespace quillon::aux
