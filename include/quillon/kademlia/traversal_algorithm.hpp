// The side of a DHT lookup that its pending requests report to: answered, failed, or moved
// because the answering node's id differs from the one expected.
#pragma once

#include <cstdint>
#include <memory>

#include "quillon/flags.hpp"

namespace quillon::dht {

class observer;
using observer_ptr = std::shared_ptr<observer>;

using traversal_flags_t = bitfield_flag<std::uint8_t, struct traversal_flags_tag>;

class traversal_algorithm : public std::enable_shared_from_this<traversal_algorithm>
{
public:
    // A failure that is only a short timeout: the request may still be answered.
    static constexpr traversal_flags_t short_timeout{1};

    virtual ~traversal_algorithm() = default;

    // A request was answered.
    virtual void finished(observer_ptr o) = 0;
    // A request timed out, for good unless flags hold short_timeout.
    virtual void failed(observer_ptr o, traversal_flags_t flags = {}) = 0;
    // The observer's node id changed: its place among the results is no longer right.
    virtual void resort_result(observer* o) = 0;

    // The lookup's number in log lines.
    std::uint32_t id() const noexcept { return m_id; }
    // Set when the RPC manager went away with requests of this lookup pending.
    bool aborted() const noexcept { return m_abort; }
    void abort() noexcept { m_abort = true; }

protected:
    explicit traversal_algorithm(std::uint32_t id) noexcept : m_id(id) {}

private:
    std::uint32_t m_id;
    bool m_abort = false;
};

} // namespace quillon::dht
