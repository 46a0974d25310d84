// Ordering of fence jobs against ordinary jobs of one storage.
#include "quillon/aux/disk_job_fence.hpp"

#include "quillon/aux/counters.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace aux = quillon::aux;
using quillon::disk_job_flags_t;

namespace {

// Owns the jobs, the fence and the counters of one test. The fence works with raw pointers to
// jobs, so jobs is a deque: adding at its end leaves pointers to earlier elements valid, which a
// vector would not. It is also declared before the fence and so outlives it.
struct fence_fixture
{
    aux::disk_job* make()
    {
        jobs.emplace_back(disk_job_flags_t{}, aux::job::release_files{}, nullptr);
        return &jobs.back();
    }
    // Completes a job and returns the jobs this releases, in the order the fence hands them over.
    // job_complete gets no counters, so the caller has to take the released number off the blocked
    // gauge: releasing two jobs lowers it by 2.
    std::vector<aux::disk_job*> complete(aux::disk_job* j)
    {
        std::vector<aux::disk_job*> out;
        int const n = fence.job_complete(j, [&](aux::disk_job* r) { out.push_back(r); });
        EXPECT_EQ(n, static_cast<int>(out.size()));
        cnt.inc_stats_counter(aux::counters::blocked_disk_jobs, -n);
        return out;
    }
    long blocked() const { return cnt[aux::counters::blocked_disk_jobs]; }

    std::deque<aux::disk_job> jobs;
    aux::disk_job_fence fence;
    aux::counters cnt;
};

bool in_progress(aux::disk_job const* j)
{
    return (j->flags & quillon::disk_job_flags::in_progress) != disk_job_flags_t{};
}

using job_list = std::vector<aux::disk_job*>;

} // namespace

TEST(disk_job_fence, fence_on_idle_storage_runs_and_holds_later_jobs)
{
    fence_fixture f;
    auto* fj = f.make();
    // A result of 0 means the fence job may run at once. raise_fence has then already marked it as
    // in progress.
    EXPECT_EQ(f.fence.raise_fence(fj, f.cnt), 0);
    EXPECT_TRUE(in_progress(fj));
    EXPECT_TRUE(f.fence.has_fence());
    auto* a = f.make();
    auto* b = f.make();
    // This is more than a query: a true result means that the fence has kept the job and counted
    // it as blocked.
    EXPECT_TRUE(f.fence.is_blocked(a, f.cnt));
    EXPECT_TRUE(f.fence.is_blocked(b, f.cnt));
    EXPECT_EQ(f.blocked(), 2);
    // Jobs held by the fence come out in the order they arrived.
    EXPECT_EQ(f.complete(fj), (job_list{a, b}));
    EXPECT_FALSE(in_progress(fj));
    EXPECT_TRUE(in_progress(a) && in_progress(b));
    EXPECT_EQ(f.blocked(), 0);
    EXPECT_FALSE(f.fence.has_fence());
    // Released jobs count as outstanding from the moment they are handed over, so a and b are
    // included although neither has completed.
    EXPECT_EQ(f.fence.num_outstanding_jobs(), 2);
}

TEST(disk_job_fence, fence_waits_for_outstanding_jobs)
{
    fence_fixture f;
    auto* r1 = f.make();
    auto* r2 = f.make();
    // With no fence up the job is let through, and from then on it counts as outstanding until
    // job_complete is called for it.
    EXPECT_FALSE(f.fence.is_blocked(r1, f.cnt));
    EXPECT_FALSE(f.fence.is_blocked(r2, f.cnt));
    auto* fj = f.make();
    // A result of 1 means the fence has to wait, here for r1 and r2. The waiting fence job counts
    // as blocked too, which is why the gauge is back at 0 only after both it and later are
    // released.
    EXPECT_EQ(f.fence.raise_fence(fj, f.cnt), 1);
    auto* later = f.make();
    EXPECT_TRUE(f.fence.is_blocked(later, f.cnt));
    EXPECT_EQ(f.complete(r1), job_list{});
    // The last outstanding job releases the fence alone; later stays held until the fence job
    // itself has completed.
    EXPECT_EQ(f.complete(r2), job_list{fj});
    EXPECT_FALSE(in_progress(later));
    EXPECT_EQ(f.complete(fj), job_list{later});
    EXPECT_EQ(f.blocked(), 0);
}

TEST(disk_job_fence, two_fences_with_jobs_between)
{
    fence_fixture f;
    auto* first = f.make();
    EXPECT_EQ(f.fence.raise_fence(first, f.cnt), 0);
    auto* a = f.make();
    auto* b = f.make();
    EXPECT_TRUE(f.fence.is_blocked(a, f.cnt));
    EXPECT_TRUE(f.fence.is_blocked(b, f.cnt));
    auto* second = f.make();
    EXPECT_EQ(f.fence.raise_fence(second, f.cnt), 1);
    auto* c = f.make();
    EXPECT_TRUE(f.fence.is_blocked(c, f.cnt));

    // The jobs between the fences go; the second fence waits for them.
    EXPECT_EQ(f.complete(first), (job_list{a, b}));
    // One of the two jobs between the fences is still running, so the second fence keeps waiting.
    EXPECT_EQ(f.complete(a), job_list{});
    EXPECT_EQ(f.complete(b), job_list{second});
    EXPECT_EQ(f.complete(second), job_list{c});
    EXPECT_EQ(f.blocked(), 0);

    // Back to back with nothing between: the second runs once the first completes.
    auto* x = f.make();
    auto* y = f.make();
    // c was released by the second fence and is still outstanding. Without completing it first,
    // raising x would return 1 instead of 0.
    EXPECT_EQ(f.complete(c), job_list{});
    EXPECT_EQ(f.fence.raise_fence(x, f.cnt), 0);
    EXPECT_EQ(f.fence.raise_fence(y, f.cnt), 1);
    // y was held behind x with no ordinary job between them, so completing x hands over y
    // directly.
    EXPECT_EQ(f.complete(x), job_list{y});
}

TEST(disk_job_fence, completing_a_fence_without_blocked_jobs)
{
    fence_fixture f;
    auto* fj = f.make();
    EXPECT_EQ(f.fence.raise_fence(fj, f.cnt), 0);
    EXPECT_EQ(f.complete(fj), job_list{});
    EXPECT_FALSE(f.fence.has_fence());
    EXPECT_EQ(f.fence.num_outstanding_jobs(), 0);
}

TEST(disk_job_fence, queue_form_puts_fences_first)
{
    fence_fixture f;
    auto* r = f.make();
    EXPECT_FALSE(f.fence.is_blocked(r, f.cnt));
    auto* fj = f.make();
    EXPECT_EQ(f.fence.raise_fence(fj, f.cnt), 1);
    aux::tailqueue<aux::disk_job> q;
    auto* other = f.make();
    q.push_back(other);
    // The returned 1 counts just the released fence job, not the entry already in the queue. The
    // fence job goes in ahead of other, giving a queue of 2.
    EXPECT_EQ(f.fence.job_complete(r, q), 1);
    EXPECT_EQ(q.first(), fj);
    EXPECT_EQ(q.last(), other);
    EXPECT_EQ(q.size(), 2);
}
