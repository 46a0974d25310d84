// One pending DHT request: where it went, when, and the lookup waiting for its outcome.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "quillon/address.hpp"
#include "quillon/flags.hpp"
#include "quillon/kademlia/node_id.hpp"
#include "quillon/kademlia/traversal_algorithm.hpp"
#include "quillon/time.hpp"

namespace quillon::dht {

struct msg;

using observer_flags_t = bitfield_flag<std::uint8_t, struct observer_flags_tag>;

class observer : public std::enable_shared_from_this<observer>
{
public:
    // The RPC manager sets and reads flag_ipv6_address and flag_done and reads
    // flag_short_timeout; the lookups own the rest.
    static constexpr observer_flags_t flag_queried{1};
    static constexpr observer_flags_t flag_initial{2};
    static constexpr observer_flags_t flag_no_id{4};
    static constexpr observer_flags_t flag_short_timeout{8};
    static constexpr observer_flags_t flag_failed{16};
    static constexpr observer_flags_t flag_ipv6_address{32};
    static constexpr observer_flags_t flag_alive{64};
    static constexpr observer_flags_t flag_done{128};

    observer(std::shared_ptr<traversal_algorithm> algorithm, boost::asio::ip::udp::endpoint const& ep,
             node_id const& id);
    observer(observer const&) = delete;
    observer& operator=(observer const&) = delete;
    virtual ~observer() = default;

    virtual void reply(msg const& m) = 0;
    // Ends the request as failed, once.
    virtual void timeout();

    // Tells the lookup that the request is late; a reply or a full timeout still ends it.
    void short_timeout();
    // Ends the request as answered, once.
    void done();
    // Ends the request as failed and the lookup as aborted, once; the RPC manager is going away.
    void abort();

    // Where the request goes and when it left.
    void set_target(boost::asio::ip::udp::endpoint const& ep, time_point sent);
    boost::asio::ip::udp::endpoint target_ep() const;
    address target_addr() const;
    time_point sent() const noexcept { return m_sent; }

    node_id const& id() const noexcept { return m_id; }
    // A different id moves the observer among the lookup's results.
    void set_id(node_id const& id);

    traversal_algorithm* algorithm() const noexcept { return m_algorithm.get(); }

    observer_flags_t flags;

private:
    time_point m_sent = time_point::min();
    std::shared_ptr<traversal_algorithm> m_algorithm;
    node_id m_id;
    // IPv4 addresses use the first four bytes.
    std::array<std::uint8_t, 16> m_addr{};
    std::uint16_t m_port = 0;
};

} // namespace quillon::dht
