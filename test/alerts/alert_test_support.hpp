// Helpers for the alert family tests: hex digests, an over-long error, and per-class constant checks.
#pragma once

#include "quillon/alert.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/hex.hpp"
#include "quillon/sha1_hash.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace quillon::test {

template <typename Digest = sha1_hash>
Digest digest_from_hex(std::string_view hex)
{
    Digest d;
    EXPECT_EQ(hex.size(), 2 * d.size());
    EXPECT_TRUE(from_hex(hex, d.data()));
    return d;
}

// A category whose message is longer than any alert buffer.
struct long_message_category final : boost::system::error_category
{
    static constexpr std::size_t length = 2000;
    char const* name() const noexcept override { return "long"; }
    std::string message(int) const override { return std::string(length, 'e'); }
};

inline error_code long_error(int value = 7)
{
    static long_message_category const category;
    return error_code(value, category);
}

enum class base_kind
{
    alert,
    torrent,
    peer,
    tracker
};

// One concrete alert and the class constants it must report.
struct class_row
{
    std::shared_ptr<alert const> object;
    int number;
    char const* name;
    alert_category_t categories;
    int priority;
    base_kind base;
};

template <typename T, typename... Args>
class_row describe(int number, char const* name, alert_category_t categories, int priority, base_kind base,
                   Args&&... args)
{
    auto object = std::make_shared<T const>(std::forward<Args>(args)...);
    EXPECT_EQ(T::priority, priority) << name;
    return {std::move(object), number, name, categories, priority, base};
}

inline void check_class(class_row const& row)
{
    alert const& a = *row.object;
    EXPECT_EQ(a.type(), row.number) << row.name;
    EXPECT_STREQ(a.what(), row.name);
    EXPECT_STREQ(alert_name(row.number), row.name);
    EXPECT_EQ(a.category(), row.categories) << row.name;
    bool const torrent = dynamic_cast<torrent_alert const*>(&a) != nullptr;
    bool const peer = dynamic_cast<peer_alert const*>(&a) != nullptr;
    bool const tracker = dynamic_cast<tracker_alert const*>(&a) != nullptr;
    EXPECT_EQ(torrent, row.base != base_kind::alert) << row.name;
    EXPECT_EQ(peer, row.base == base_kind::peer) << row.name;
    EXPECT_EQ(tracker, row.base == base_kind::tracker) << row.name;
}

} // namespace quillon::test
