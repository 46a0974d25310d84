// Python alert classes.
#include "registration.hpp"

namespace quillon::python {

void register_alerts() {}

} // namespace quillon::python
