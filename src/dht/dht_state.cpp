// Reading and writing the saved DHT state.
#include "quillon/kademlia/dht_state.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"

#include <cstdint>
#include <iterator>
#include <string>

namespace quillon::dht {

using boost::asio::ip::udp;

namespace {

// With a 20-byte id, saved node ids are 24 or 36 bytes long, and endpoints, with two port bytes, 6
// or 18.
constexpr std::size_t id_size = sha1_hash::size();
constexpr std::size_t v4_size = address_v4::bytes_type().size();
constexpr std::size_t v6_size = address_v6::bytes_type().size();

// The address held in exactly 4 or 16 bytes.
address read_address(std::string_view bytes)
{
    // Any length but 4 is read as 16 bytes, so the caller must check the size first, as
    // extract_node_ids does.
    if (bytes.size() == v4_size) return address_from_bytes<address_v4>(bytes.data());
    return address_from_bytes<address_v6>(bytes.data());
}

} // namespace

void dht_state::clear()
{
    // Swapping with an empty temporary frees the memory at once; clear() on the vectors would keep
    // their capacity.
    node_ids_t().swap(nids);
    std::vector<udp::endpoint>().swap(nodes);
    std::vector<udp::endpoint>().swap(nodes6);
}

node_ids_t extract_node_ids(bdecode_node const& e, std::string_view const key)
{
    node_ids_t ret;
    bdecode_node const value = e.dict_find(key);
    if (value.type() == bdecode_node::string_t)
    {
        // A lone id carries no address, so it is filed under the unspecified IPv4 address. A
        // string of another length gives an empty result.
        if (value.string_length() == int(id_size)) ret.emplace_back(address_v4(), sha1_hash(value.string_ptr()));
        return ret;
    }
    if (value.type() != bdecode_node::list_t) return ret;
    for (int i = 0, n = value.list_size(); i < n; ++i)
    {
        bdecode_node const item = value.list_at(i);
        if (item.type() != bdecode_node::string_t) continue;
        std::string_view const bytes = item.string_value();
        // The length alone tells the family: 24 bytes leave 4 for IPv4 after the id, 36 leave 16
        // for IPv6. Other lengths are skipped and reading goes on.
        if (bytes.size() != id_size + v4_size && bytes.size() != id_size + v6_size) continue;
        ret.emplace_back(read_address(bytes.substr(id_size)), sha1_hash(bytes.data()));
    }
    return ret;
}

std::vector<udp::endpoint> read_endpoint_list(bdecode_node const& list)
{
    std::vector<udp::endpoint> ret;
    if (list.type() != bdecode_node::list_t) return ret;
    for (int i = 0, n = list.list_size(); i < n; ++i)
    {
        bdecode_node const item = list.list_at(i);
        // A non-string ends the reading and keeps the endpoints found so far, while a string of
        // another length is merely passed over.
        if (item.type() != bdecode_node::string_t) break;
        std::string_view const bytes = item.string_value();
        if (bytes.size() == v4_size + 2)
            ret.push_back(endpoint_from_bytes<udp::endpoint, address_v4>(bytes.data()));
        else if (bytes.size() == v6_size + 2)
            ret.push_back(endpoint_from_bytes<udp::endpoint, address_v6>(bytes.data()));
    }
    return ret;
}

entry save_endpoint_list(std::vector<udp::endpoint> const& endpoints)
{
    entry ret(entry::list_t);
    auto& list = ret.list();
    list.reserve(endpoints.size());
    for (auto const& ep : endpoints) list.emplace_back(endpoint_to_bytes(ep));
    return ret;
}

dht_state read_dht_state(bdecode_node const& e)
{
    dht_state s;
    if (e.type() != bdecode_node::dict_t) return s;
    s.nids = extract_node_ids(e, "node-id");
    // A missing key fails the list check in read_endpoint_list and leaves that vector empty.
    s.nodes = read_endpoint_list(e.dict_find_list("nodes"));
    s.nodes6 = read_endpoint_list(e.dict_find_list("nodes6"));
    return s;
}

entry save_dht_state(dht_state const& s)
{
    entry ret(entry::dictionary_t);
    auto& ids = ret["node-id"].list();
    ids.reserve(s.nids.size());
    for (auto const& [addr, id] : s.nids)
    {
        // Id first, then address: the layout extract_node_ids splits.
        std::string bytes(id.data(), id.size());
        auto out = std::back_inserter(bytes);
        write_address(addr, out);
        ids.emplace_back(std::move(bytes));
    }
    // An empty list leaves its key out, whereas node-id is written even with no ids.
    if (!s.nodes.empty()) ret["nodes"] = save_endpoint_list(s.nodes);
    if (!s.nodes6.empty()) ret["nodes6"] = save_endpoint_list(s.nodes6);
    return ret;
}

} // namespace quillon::dht
