// Python settings enums and deprecated settings classes.
#include "registration.hpp"

namespace quillon::python {

void register_session_settings() {}

} // namespace quillon::python
