// The buffer pool's count, holders moving buffers around, and the free list.
#include "quillon/aux/buffer_free_list.hpp"
#include "quillon/aux/disk_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace aux = quillon::aux;
using quillon::disk_buffer_holder;

namespace {

// Remembers what it was given back.
struct recording_allocator final : quillon::buffer_allocator_interface
{
    void free_buffer(char* b) override { freed.push_back(b); }
    void free_buffers(std::span<char*> bs) override
    {
        // Counts calls, not buffers, so an empty span adds one too; single frees leave it alone.
        ++batches;
        freed.insert(freed.end(), bs.begin(), bs.end());
    }
    std::vector<char*> freed;
    int batches = 0;
};

} // namespace

TEST(disk_buffer_pool, counts_buffers_out)
{
    aux::disk_buffer_pool pool;
    EXPECT_EQ(pool.in_use(), 0);
    std::vector<char*> bufs;
    for (int i = 0; i < 5; ++i) bufs.push_back(pool.allocate_buffer("receive buffer"));
    EXPECT_EQ(pool.in_use(), 5);
    pool.free_buffer(bufs.back());
    // The freed buffer must leave the vector, or the batch free below would give it back a second
    // time.
    bufs.pop_back();
    EXPECT_EQ(pool.in_use(), 4);
    // An empty batch is allowed and leaves the count at 4.
    pool.free_buffers(std::span<char*>());
    EXPECT_EQ(pool.in_use(), 4);
    pool.free_buffers(bufs);
    EXPECT_EQ(pool.in_use(), 0);
}

TEST(disk_buffer_pool, hands_given_back_buffers_out_again)
{
    aux::disk_buffer_pool pool;
    char* const first = pool.allocate_buffer("receive buffer");
    pool.free_buffer(first);
    EXPECT_EQ(pool.allocate_buffer("receive buffer"), first);
    EXPECT_EQ(pool.in_use(), 1);

    char* second = pool.allocate_buffer("hash buffer");
    char* batch[] = {first, second};
    pool.free_buffers(batch);
    EXPECT_EQ(pool.in_use(), 0);
    std::vector<char*> again{pool.allocate_buffer("send buffer"), pool.allocate_buffer("send buffer")};
    // Both buffers must come back, in whichever order the pool picks, so the two sides are sorted
    // before comparing. The name passed at allocation doesn't tie a buffer to a use.
    std::sort(again.begin(), again.end());
    std::sort(std::begin(batch), std::end(batch));
    EXPECT_TRUE(std::equal(again.begin(), again.end(), std::begin(batch)));
    pool.free_buffers(again);

    // More buffers than the pool keeps: the rest go back to the heap and the count stays exact.
    std::vector<char*> many;
    for (std::size_t i = 0; i < aux::disk_buffer_pool::max_kept + 3; ++i)
        many.push_back(pool.allocate_buffer("receive buffer"));
    EXPECT_EQ(pool.in_use(), int(many.size()));
    for (char* b : many) pool.free_buffer(b);
    EXPECT_EQ(pool.in_use(), 0);
    char* const reused = pool.allocate_buffer("receive buffer");
    // The pool still keeps some of the buffers just freed, so the next one handed out is among
    // them.
    EXPECT_NE(std::find(many.begin(), many.end(), reused), many.end());
    pool.free_buffer(reused);
}

TEST(disk_buffer_holder, reset_release_and_moves)
{
    aux::disk_buffer_pool pool;
    disk_buffer_holder empty;
    empty.reset();
    EXPECT_FALSE(empty);

    recording_allocator a;
    char x = 0;
    disk_buffer_holder h(a, &x);
    EXPECT_EQ(h.release(), &x);
    // `release()` forgets the allocator along with the buffer, so a second call yields null and
    // `a` gets nothing back.
    EXPECT_EQ(h.allocator(), nullptr);
    EXPECT_EQ(h.release(), nullptr);
    EXPECT_TRUE(a.freed.empty());

    disk_buffer_holder held(pool, pool.allocate_buffer("send buffer"));
    char* const data = held.data();
    auto& self = held;
    // A self-move must keep the buffer: giving back the old one first would drop the count to 0
    // and leave a dangling pointer.
    held = std::move(self);
    EXPECT_EQ(held.data(), data);
    EXPECT_EQ(pool.in_use(), 1);

    disk_buffer_holder moved(std::move(held));
    EXPECT_FALSE(held);
    // Unlike `release()`, being moved from takes the buffer but leaves the allocator. Resetting
    // `held` then frees nothing, and the count stays at 1 until `moved` is reset.
    EXPECT_EQ(held.allocator(), &pool);
    EXPECT_EQ(moved.data(), data);
    held.reset();
    EXPECT_EQ(pool.in_use(), 1);
    moved.reset();
    EXPECT_EQ(pool.in_use(), 0);
    EXPECT_EQ(moved.allocator(), &pool);
}

TEST(disk_buffer_holder, overwritten_buffer_goes_back_once_to_its_own_allocator)
{
    recording_allocator first;
    recording_allocator second;
    char a = 0;
    char b = 0;
    {
        disk_buffer_holder h(first, &a);
        // The assignment returns `&a` to `first` at once. The temporary is left empty, so its
        // destruction gives `second` nothing; `&b` goes back only when `h` leaves the scope.
        h = disk_buffer_holder(second, &b);
        EXPECT_EQ(first.freed, std::vector<char*>{&a});
        EXPECT_TRUE(second.freed.empty());
        EXPECT_EQ(h.allocator(), &second);
    }
    EXPECT_EQ(first.freed.size(), 1u);
    EXPECT_EQ(second.freed, std::vector<char*>{&b});
}

TEST(buffer_free_list, collects_and_gives_back_in_one_call)
{
    recording_allocator a;
    char x = 0;
    char y = 0;
    {
        aux::buffer_free_list list(&a);
        char* null = nullptr;
        // A null pointer is not collected: only `&x` and `&y` show up in `freed` below.
        list.push(null);
        char* p = &x;
        list.push(p);
        // `push` nulls the caller's pointer as it takes the buffer over, so the caller can't free
        // it again.
        EXPECT_EQ(p, nullptr);
        char* q = &y;
        list.push(q);
        EXPECT_TRUE(a.freed.empty());
    }
    EXPECT_EQ(a.batches, 1);
    EXPECT_EQ(a.freed, (std::vector<char*>{&x, &y}));

    recording_allocator none;
    {
        aux::buffer_free_list list(&none);
    }
    // The destructor makes its one call even when nothing was collected.
    EXPECT_EQ(none.batches, 1);
    {
        // With no allocator, `push` still takes the pointer and nulls it, and the list's
        // destruction has to cope with having nobody to give the buffer to.
        aux::buffer_free_list list(nullptr);
        char* p = &x;
        list.push(p);
        EXPECT_EQ(p, nullptr);
    }
}
