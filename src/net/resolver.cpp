// The caching resolver: literals, fresh answers, remembered failures, and one lookup per name.
#include "quillon/aux/resolver.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/host_lookup_service.hpp"

namespace quillon::aux {

namespace {

// Drops the entry with the oldest time (the first found among equals) once the cache is too big.
template <typename Cache>
void evict_oldest(Cache& cache)
{
    if (cache.size() <= resolver::max_cache_size) return;
    auto const oldest = std::min_element(cache.begin(), cache.end(), [](auto const& a, auto const& b) {
        return a.second.last_seen < b.second.last_seen;
    });
    cache.erase(oldest);
}

} // namespace

resolver::resolver(boost::asio::io_context& ioc) : resolver(ioc, make_system_host_lookup(ioc), &clock_type::now) {}

resolver::resolver(boost::asio::io_context& ioc, std::unique_ptr<host_lookup_service> lookup,
                   std::function<time_point()> now)
    : m_ioc(ioc), m_lookup(std::move(lookup)), m_now(std::move(now))
{}

resolver::~resolver() = default;

void resolver::post_answer(callback_t handler, error_code const& ec, std::vector<address> addresses)
{
    boost::asio::post(m_ioc, [h = std::move(handler), ec, a = std::move(addresses)] { h(ec, a); });
}

void resolver::async_resolve(std::string const& host, resolver_flags flags, callback_t handler)
{
    error_code parse_error;
    address const literal = boost::asio::ip::make_address(host, parse_error);
    if (!parse_error)
    {
        post_answer(std::move(handler), {}, {literal});
        return;
    }

    bool const cache_only = bool(flags & resolve_cache_only);
    time_point const now = m_now();
    if (auto const i = m_cache.find(host); i != m_cache.end() && (cache_only || now <= i->second.last_seen + m_timeout))
    {
        post_answer(std::move(handler), {}, i->second.addresses);
        return;
    }
    if (auto const i = m_failed.find(host);
        i != m_failed.end() && (cache_only || now <= i->second.last_seen + m_timeout / 8))
    {
        post_answer(std::move(handler), i->second.error, {});
        return;
    }
    if (cache_only)
    {
        post_answer(std::move(handler), boost::asio::error::host_not_found, {});
        return;
    }

    bool const in_flight = m_pending.count(host) != 0;
    // Placed before the earlier waiters: the newest request is answered first.
    m_pending.emplace_hint(m_pending.lower_bound(host), host, std::move(handler));
    if (in_flight) return;
    // A lookup that completes after the resolver is gone finds nobody to answer.
    m_lookup->async_lookup(
        host, bool(flags & resolve_abortable),
        [this, alive = std::weak_ptr<int>(m_alive), host](error_code const& ec, std::vector<address> addresses) {
            if (alive.expired()) return;
            on_lookup(host, ec, std::move(addresses));
        });
}

std::vector<resolver::callback_t> resolver::take_waiters(std::string const& host)
{
    auto const [first, last] = m_pending.equal_range(host);
    std::vector<callback_t> waiters;
    for (auto i = first; i != last; ++i) waiters.push_back(std::move(i->second));
    m_pending.erase(first, last);
    return waiters;
}

void resolver::on_lookup(std::string const& host, error_code const& ec, std::vector<address> addresses)
{
    // Waiters are taken out first: a handler may ask again and must start a lookup of its own.
    auto const waiters = take_waiters(host);
    if (ec)
    {
        m_failed[host] = {m_now(), ec};
        evict_oldest(m_failed);
        for (auto const& h : waiters) h(ec, {});
        return;
    }

    m_failed.erase(host);
    auto& entry = m_cache[host];
    entry.last_seen = m_now();
    entry.addresses = std::move(addresses);
    std::vector<address> const answer = entry.addresses;
    for (auto const& h : waiters) h(ec, answer);
    evict_oldest(m_cache);
}

void resolver::abort() { m_lookup->cancel_abortable(); }

void resolver::set_cache_timeout(int seconds) { m_timeout = std::chrono::seconds(std::max(seconds, 0)); }

} // namespace quillon::aux
