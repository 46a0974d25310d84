// The session's caching host-name resolver.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quillon/aux/resolver_interface.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class host_lookup_service;

// Answers are kept for the cache timeout (1200 s at first), failures for an eighth of it; one
// lookup per name is in flight however many ask.
class resolver final : public resolver_interface
{
public:
    static constexpr std::size_t max_cache_size = 700;

    explicit resolver(boost::asio::io_context& ioc);
    // For tests: a lookup service and a clock of their own.
    resolver(boost::asio::io_context& ioc, std::unique_ptr<host_lookup_service> lookup,
             std::function<time_point()> now);
    ~resolver();
    resolver(resolver const&) = delete;
    resolver& operator=(resolver const&) = delete;

    void async_resolve(std::string const& host, resolver_flags flags, callback_t handler) override;
    void abort() override;
    // A negative value is 0: every request not limited to the cache looks up again.
    void set_cache_timeout(int seconds) override;
    time_duration cache_timeout() const noexcept { return m_timeout; }

private:
    struct positive_entry
    {
        time_point last_seen;
        std::vector<address> addresses;
    };
    struct negative_entry
    {
        time_point last_seen;
        error_code error;
    };

    void on_lookup(std::string const& host, error_code const& ec, std::vector<address> addresses);
    // The handlers waiting for host, newest first, taken out of the pending requests.
    std::vector<callback_t> take_waiters(std::string const& host);
    void post_answer(callback_t handler, error_code const& ec, std::vector<address> addresses);

    std::unordered_map<std::string, positive_entry> m_cache;
    std::unordered_map<std::string, negative_entry> m_failed;
    boost::asio::io_context& m_ioc;
    std::unique_ptr<host_lookup_service> m_lookup;
    std::function<time_point()> m_now;
    time_duration m_timeout = std::chrono::seconds(1200);
    std::multimap<std::string, callback_t> m_pending;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace quillon::aux
