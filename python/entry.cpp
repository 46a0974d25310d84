// Conversions between bencode entries and plain Python values.
#include "registration.hpp"

namespace quillon::python {

void register_entry_converters() {}

} // namespace quillon::python
