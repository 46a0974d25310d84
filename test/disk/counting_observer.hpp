// A writer waiting for disk buffers, counting how often it was told they are available again.
#pragma once

#include "quillon/disk_observer.hpp"

namespace quillon::test {

struct counting_observer final : disk_observer
{
    void on_disk_buffers_available() override { ++calls; }
    int calls = 0;
};

} // namespace quillon::test
