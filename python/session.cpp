// Python session class.
#include "registration.hpp"

namespace quillon::python {

void register_session() {}

} // namespace quillon::python
