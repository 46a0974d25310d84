// Python peer_info class.
#include "registration.hpp"

namespace quillon::python {

void register_peer_info() {}

} // namespace quillon::python
