// Conversions between Python values and the engine's small value types.
#include "registration.hpp"

namespace quillon::python {

void register_converters() {}

} // namespace quillon::python
