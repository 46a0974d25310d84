// Conversions of engine times and durations to Python datetime values.
#include "registration.hpp"

namespace quillon::python {

void register_datetime() {}

} // namespace quillon::python
