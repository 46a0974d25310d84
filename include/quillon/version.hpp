// The engine's version, as reported to hosts and peers.
#pragma once

namespace quillon {

inline constexpr int version_major = 2;
inline constexpr int version_minor = 1;
inline constexpr int version_tiny = 2;
inline constexpr int version_num = version_major * 10000 + version_minor * 100 + version_tiny;
inline constexpr char version_str[] = "2.1.2.0";

// The version as text, "2.1.2.0".
char const* version();

} // namespace quillon
