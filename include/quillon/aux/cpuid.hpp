// Processor features probed once while the library loads, before any engine thread runs.
#pragma once

namespace quillon::aux {

// CPUID leaf 1, ECX bit 23: the population-count instruction.
extern bool const cpu_popcnt_flag;
// CPUID leaf 1, ECX bit 20: SSE4.2 with its CRC32 instruction.
extern bool const cpu_sse42_flag;

} // namespace quillon::aux
