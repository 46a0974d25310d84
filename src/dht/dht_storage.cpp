// The default in-memory DHT store.
#include "quillon/kademlia/dht_storage.hpp"

namespace quillon::dht {

namespace {

class dht_default_storage final : public dht_storage_interface
{
public:
    explicit dht_default_storage(settings_interface const& settings) : m_settings(settings) {}

private:
    [[maybe_unused]] settings_interface const& m_settings;
};

} // namespace

std::unique_ptr<dht_storage_interface> dht_default_storage_constructor(settings_interface const& settings)
{
    return std::make_unique<dht_default_storage>(settings);
}

} // namespace quillon::dht
