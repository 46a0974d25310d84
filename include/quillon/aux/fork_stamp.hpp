// Whether an object was made in this process or inherited from a parent through fork().
#pragma once

#include <cstdint>

namespace quillon::aux {

// A forked child has none of its parent's threads, so what the parent made must not wait for
// them there. Forks are counted by a handler registered before the first stamp is made.
class fork_stamp
{
public:
    fork_stamp() noexcept;

    // True in a process forked after this stamp was made.
    bool inherited() const noexcept;

private:
    std::uint64_t m_forks;
};

} // namespace quillon::aux
