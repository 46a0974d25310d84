// The engine's version as text.
#include "quillon/version.hpp"

namespace quillon {

char const* version() { return version_str; }

} // namespace quillon
