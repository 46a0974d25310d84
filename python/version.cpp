// Python version constants.
#include "registration.hpp"

namespace quillon::python {

void register_version() {}

} // namespace quillon::python
