// Python error categories and error codes.
#include "registration.hpp"

namespace quillon::python {

void register_error_code() {}

} // namespace quillon::python
