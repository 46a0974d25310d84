// Python magnet-link functions.
#include "registration.hpp"

namespace quillon::python {

void register_magnet_uri() {}

} // namespace quillon::python
