// The Python ip_filter class.
#include "registration.hpp"

namespace quillon::python {

void register_ip_filter() {}

} // namespace quillon::python
