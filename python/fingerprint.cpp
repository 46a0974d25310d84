// The Python fingerprint class and fingerprint generation.
#include "registration.hpp"

namespace quillon::python {

void register_fingerprint() {}

} // namespace quillon::python
