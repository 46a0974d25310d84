// The conversion of Python text to std::string.
#include "registration.hpp"

namespace quillon::python {

void register_string_converter() {}

} // namespace quillon::python
