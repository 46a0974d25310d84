// Errors whose message cannot be told: asking for it throws, a system error or another standard
// exception. Code that logs such an error throws from where it logs it.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/system/error_category.hpp>

#include "quillon/error_code.hpp"

namespace quillon::test {

class unprintable_category final : public boost::system::error_category
{
public:
    explicit unprintable_category(bool throws_system_error) noexcept : m_throws_system_error(throws_system_error) {}

    char const* name() const noexcept override { return "unprintable"; }
    std::string message(int) const override
    {
        if (m_throws_system_error)
            throw system_error(boost::system::errc::make_error_code(boost::system::errc::io_error), "no message");
        throw std::runtime_error("no message");
    }

private:
    bool m_throws_system_error;
};

inline error_code unprintable_error(bool throws_system_error)
{
    static unprintable_category const system_kind(true);
    static unprintable_category const other_kind(false);
    return error_code(1, throws_system_error ? system_kind : other_kind);
}

} // namespace quillon::test
