// Makes the k-th read or write of the file layer fail with an I/O error while it lives.
#pragma once

#include "quillon/aux/file_handle.hpp"

#include <atomic>

namespace quillon::test {

class failing_transfer final : public aux::file_fault_injector
{
public:
    failing_transfer(transfer what, int k) : m_what(what), m_k(k), m_previous(aux::set_file_fault_injector(this)) {}
    ~failing_transfer() override { aux::set_file_fault_injector(m_previous); }
    failing_transfer(failing_transfer const&) = delete;
    failing_transfer& operator=(failing_transfer const&) = delete;

    error_code before(transfer what, int, std::int64_t, std::size_t) override
    {
        if (what != m_what || ++m_seen != m_k) return {};
        return make_error_code(boost::system::errc::io_error);
    }
    // Transfers of the kind seen so far.
    int seen() const noexcept { return m_seen; }

private:
    transfer const m_what;
    int const m_k;
    std::atomic<int> m_seen{0};
    aux::file_fault_injector* const m_previous;
};

} // namespace quillon::test
