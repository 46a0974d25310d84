// Python file_storage class.
#include "registration.hpp"

namespace quillon::python {

void register_file_storage() {}

} // namespace quillon::python
