// Python load_torrent functions.
#include "registration.hpp"

namespace quillon::python {

void register_load_torrent() {}

} // namespace quillon::python
