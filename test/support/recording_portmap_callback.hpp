// A portmap_callback that keeps every report and log line of a port-mapping client.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/aux/portmap_callback.hpp"

namespace quillon::test {

// Each callback compares the transport it is given with the one set at construction, then appends
// to a public vector in call order, which a test reads directly or searches by whole line or
// prefix. Nothing locks the vectors, so callbacks and reads must not overlap on different threads.
struct mapping_report
{
    int index;
    boost::asio::ip::address ip;
    int port;
    portmap_protocol protocol;
    error_code ec;
};

class recording_portmap_callback final : public aux::portmap_callback
{
public:
    explicit recording_portmap_callback(portmap_transport expected) : m_expected(expected) {}

    void on_port_mapping(port_mapping_t mapping, boost::asio::ip::address const& ip, int port,
                         portmap_protocol protocol, error_code const& ec, portmap_transport transport,
                         aux::listen_socket_handle const&) override
    {
        // A mismatch fails the test without returning, so the report is still stored.
        EXPECT_EQ(transport, m_expected);
        reports.push_back({static_cast<int>(mapping), ip, port, protocol, ec});
    }
    bool should_log_portmap() const override { return true; }
    void log_portmap(portmap_transport transport, char const* msg, aux::listen_socket_handle const&) const override
    {
        EXPECT_EQ(transport, m_expected);
        lines.push_back(msg);
    }
    bool logged(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Whether a line begins with the text.
    bool logged_prefix(std::string const& text) const
    {
        // rfind limited to position 0 matches only at the start: "ab" finds "abc" but not "cab".
        return std::any_of(lines.begin(), lines.end(), [&](std::string const& l) { return l.rfind(text, 0) == 0; });
    }

    std::vector<mapping_report> reports;
    // Mutable because log_portmap is const yet must append.
    mutable std::vector<std::string> lines;

private:
    portmap_transport m_expected;
};

} // namespace quillon::test
