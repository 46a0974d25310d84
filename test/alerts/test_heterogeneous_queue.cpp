// The alert queue's buffer: mixed classes in order, relocation on growth, throwing constructors,
// poisoned destroyed items under AddressSanitizer.
#include "quillon/aux/heterogeneous_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quillon::aux {
namespace {

struct item
{
    virtual ~item() = default;
    virtual std::string text() const = 0;
};

// Owns a heap string, so a relocation that copied bytes instead of moving would be caught.
struct long_text final : item
{
    explicit long_text(std::string t) : value(std::move(t)) {}
    std::string text() const override { return value; }
    std::string value;
};

// A size that is not a multiple of 8 before padding, and live instances counted.
struct counted final : item
{
    static inline int alive = 0;
    explicit counted(int n) : number(n) { ++alive; }
    counted(counted&& other) noexcept : number(other.number) { ++alive; }
    ~counted() override { --alive; }
    std::string text() const override { return std::to_string(number); }
    int number;
    std::array<char, 3> odd{};
};

struct throws_on_build final : item
{
    throws_on_build() { throw std::runtime_error("no"); }
    std::string text() const override { return {}; }
};

std::string long_string(int i) { return std::string(40, char('a' + i % 26)) + std::to_string(i); }

TEST(heterogeneous_queue, growth_relocates_items_intact_and_in_order)
{
    heterogeneous_queue<item> queue;
    int const n = 500;
    for (int i = 0; i < n; ++i)
    {
        if (i % 2)
            queue.emplace_back<counted>(i);
        else
            queue.emplace_back<long_text>(long_string(i));
    }
    EXPECT_EQ(queue.size(), n);
    EXPECT_EQ(counted::alive, n / 2);

    std::vector<item*> items;
    queue.get_pointers(items);
    ASSERT_EQ(items.size(), std::size_t(n));
    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(items[std::size_t(i)]) % 8, 0u);
        EXPECT_EQ(items[std::size_t(i)]->text(), i % 2 ? std::to_string(i) : long_string(i));
    }

    queue.clear();
    EXPECT_EQ(counted::alive, 0);
    EXPECT_TRUE(queue.empty());
    queue.get_pointers(items);
    EXPECT_TRUE(items.empty());
}

TEST(heterogeneous_queue, throwing_constructor_leaves_the_queue_unchanged)
{
    heterogeneous_queue<item> queue;
    queue.emplace_back<long_text>(long_string(1));
    EXPECT_THROW(queue.emplace_back<throws_on_build>(), std::runtime_error);
    queue.emplace_back<long_text>(long_string(2));

    std::vector<item*> items;
    queue.get_pointers(items);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->text(), long_string(1));
    EXPECT_EQ(items[1]->text(), long_string(2));
}

TEST(heterogeneous_queue, destructor_destroys_every_item)
{
    {
        heterogeneous_queue<item> queue;
        for (int i = 0; i < 10; ++i) queue.emplace_back<counted>(i);
        EXPECT_EQ(counted::alive, 10);
    }
    EXPECT_EQ(counted::alive, 0);
}

#if defined(__SANITIZE_ADDRESS__)
// The buffer outlives clear(), so only poisoning makes a read of a destroyed item a report.
TEST(heterogeneous_queue, cleared_items_are_poisoned_until_their_space_is_reused)
{
    heterogeneous_queue<item> queue;
    for (int i = 0; i < 3; ++i) queue.emplace_back<counted>(i);
    std::vector<item*> items;
    queue.get_pointers(items);
    queue.clear();
    for (item* destroyed : items) EXPECT_TRUE(__asan_address_is_poisoned(destroyed));

    queue.emplace_back<long_text>(long_string(7));
    queue.get_pointers(items);
    EXPECT_EQ(__asan_region_is_poisoned(items[0], sizeof(long_text)), nullptr);
    EXPECT_EQ(items[0]->text(), long_string(7));
}
#endif

} // namespace
} // namespace quillon::aux
