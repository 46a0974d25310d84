// The session's caching host-name resolver.
#pragma once

#include "quillon/aux/resolver_interface.hpp"

namespace quillon::aux {

class resolver final : public resolver_interface
{
public:
    void abort() override {}
    void set_cache_timeout(int seconds) override { m_timeout = seconds; }
    int cache_timeout() const noexcept { return m_timeout; }

private:
    int m_timeout = 0;
};

} // namespace quillon::aux
