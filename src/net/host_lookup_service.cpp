// Host lookups through the I/O library's resolver, on its private thread.
#include "quillon/aux/host_lookup_service.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace quillon::aux {

namespace {

class system_host_lookup final : public host_lookup_service
{
public:
    explicit system_host_lookup(boost::asio::io_context& ioc) : m_abortable(ioc), m_critical(ioc) {}

    void async_lookup(std::string const& host, bool abortable, done_t done) override
    {
        using boost::asio::ip::tcp;
        auto& service = abortable ? m_abortable : m_critical;
        // The service is there to make a TCP query; only the addresses are kept.
        service.async_resolve(host, "80",
                              [done = std::move(done)](error_code const& ec, tcp::resolver::results_type results) {
                                  std::vector<address> addresses;
                                  addresses.reserve(results.size());
                                  for (auto const& r : results) addresses.push_back(r.endpoint().address());
                                  done(ec, std::move(addresses));
                              });
    }

    void cancel_abortable() override { m_abortable.cancel(); }

private:
    boost::asio::ip::tcp::resolver m_abortable;
    boost::asio::ip::tcp::resolver m_critical;
};

} // namespace

std::unique_ptr<host_lookup_service> make_system_host_lookup(boost::asio::io_context& ioc)
{
    return std::make_unique<system_host_lookup>(ioc);
}

} // namespace quillon::aux
