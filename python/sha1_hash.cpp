// Python hash classes: sha1_hash, sha256_hash and info_hash_t.
#include "registration.hpp"

namespace quillon::python {

void register_sha1_hash() {}

void register_sha256_hash() {}

void register_info_hash() {}

} // namespace quillon::python
