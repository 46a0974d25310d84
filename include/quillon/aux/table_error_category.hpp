// An error category whose messages are a dense table indexed by value, with a fallback text.
#pragma once

#include <boost/system/error_code.hpp>

#include <span>
#include <string>

namespace quillon::aux {

// The table's text for value, or fallback when value lies outside it (negative values included).
inline char const* table_message(std::span<char const* const> messages, int value, char const* fallback) noexcept
{
    auto const index = static_cast<unsigned>(value);
    return index < messages.size() ? messages[index] : fallback;
}

class table_error_category final : public boost::system::error_category
{
public:
    constexpr table_error_category(char const* name, std::span<char const* const> messages,
                                   char const* fallback) noexcept
        : name_(name), messages_(messages), fallback_(fallback)
    {}

    char const* name() const noexcept override { return name_; }
    std::string message(int value) const override { return table_message(messages_, value, fallback_); }

private:
    char const* name_;
    std::span<char const* const> messages_;
    char const* fallback_;
};

} // namespace quillon::aux
