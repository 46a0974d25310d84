// A receiver of bandwidth that records what it is handed, in a journal shared with its siblings so
// that tests see the order of delivery.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quillon/aux/bandwidth_socket.hpp"

namespace quillon::test {

struct bandwidth_grant
{
    std::string peer;
    int channel;
    int amount;
    bool operator==(bandwidth_grant const&) const = default;
    friend std::ostream& operator<<(std::ostream& os, bandwidth_grant const& g)
    {
        return os << g.peer << ":" << g.channel << ":" << g.amount;
    }
};

class fake_bandwidth_socket final : public aux::bandwidth_socket
{
public:
    fake_bandwidth_socket(std::string name, std::vector<bandwidth_grant>& journal)
        : m_name(std::move(name)), m_journal(journal)
    {}

    void assign_bandwidth(int channel, int amount) override
    {
        m_journal.push_back({m_name, channel, amount});
        if (on_assign) on_assign();
    }
    bool is_disconnecting() const override { return disconnecting; }

    bool disconnecting = false;
    // Runs after each grant is journalled; a test asks again from here.
    std::function<void()> on_assign;

private:
    std::string m_name;
    std::vector<bandwidth_grant>& m_journal;
};

} // namespace quillon::test
