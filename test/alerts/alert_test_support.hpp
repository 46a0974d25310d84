// Helpers for the alert family tests: hex digests, an over-long error, per-class constant checks,
// tables of messages, and reading alerts back after the queue grew.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/alert.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/hex.hpp"
#include "quillon/sha1_hash.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

template <typename Digest = sha1_hash>
Digest digest_from_hex(std::string_view hex)
{
    Digest d;
    EXPECT_EQ(hex.size(), 2 * d.size());
    EXPECT_TRUE(from_hex(hex, d.data()));
    return d;
}

// The peer most messages name, as an address and as a peer alert's endpoint, and its peer id.
inline boost::asio::ip::tcp::endpoint const peer_v4(boost::asio::ip::make_address("10.0.0.1"), 6881);
inline peer_alert::peer_endpoint const peer_endpoint_v4(peer_v4);
inline sha1_hash const peer_id = digest_from_hex("2d515a323132302d000000000000000000000000");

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

// One alert and the message it must print.
struct message_case
{
    std::shared_ptr<alert const> a;
    std::string message;
};

inline void check_messages(std::span<message_case const> cases)
{
    for (auto const& c : cases) EXPECT_EQ(c.a->message(), c.message) << c.a->what();
}

// Posts `rounds` rounds of `per_round` alerts, emit(manager, i) posting round i, so that the queue
// grows many times over; then hands check(round, i) each round's alerts as they were read back.
template <typename Emit, typename Check>
void check_after_queue_growth(int rounds, int per_round, Emit&& emit, Check&& check)
{
    aux::alert_manager manager(100000, alert_category::all);
    for (int i = 0; i < rounds; ++i) emit(manager, i);
    std::vector<alert*> batch;
    manager.get_all(batch);
    ASSERT_EQ(batch.size(), std::size_t(rounds) * per_round);
    for (int i = 0; i < rounds; ++i) check(&batch[std::size_t(i) * per_round], i);
}

// Every alert of the round prints a message.
inline void expect_messages(alert* const* round, int per_round)
{
    for (int k = 0; k < per_round; ++k) EXPECT_FALSE(round[k]->message().empty());
}

} // namespace quillon::test
