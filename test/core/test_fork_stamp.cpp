/*
 * Forks once to check that a stamp reports inherited() only in a child forked after it was built.
 */
#include "quillon/aux/fork_stamp.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillon::aux {
namespace {

TEST(fork_stamp, inherited_only_in_a_forked_child)
{
    fork_stamp const parent;
    EXPECT_FALSE(parent.inherited());
    pid_t const child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // The verdict travels in the exit status, since the parent cannot see expectations that
        // fail in the child.
        fork_stamp const own;
        ::_exit(parent.inherited() && !own.inherited() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(parent.inherited());
}

} // namespace
} // namespace quillon::aux
