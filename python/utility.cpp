// Python client identification and bencoding functions.
#include "registration.hpp"

namespace quillon::python {

void register_utility() {}

} // namespace quillon::python
