// The DHT's store of peers and items, and the constructor of the default in-memory store.
#pragma once

#include <functional>
#include <memory>

namespace quillon {

class settings_interface;

namespace dht {

// One store serves every DHT node of a session; the host may supply its own. Its operations
// arrive with the DHT itself.
class dht_storage_interface
{
public:
    virtual ~dht_storage_interface() = default;
};

// Called with the session's settings, which outlive the store.
using dht_storage_constructor_type =
    std::function<std::unique_ptr<dht_storage_interface>(settings_interface const& settings)>;

// The engine's own store, bounded by the DHT settings it reads through the reference.
std::unique_ptr<dht_storage_interface> dht_default_storage_constructor(settings_interface const& settings);

} // namespace dht
} // namespace quillon
