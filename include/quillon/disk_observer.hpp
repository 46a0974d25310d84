// What a writer that was told to stop learns once the disk has room again.
#pragma once

namespace quillon {

struct disk_observer
{
    // On the network thread, once the back end has drained to its low watermark.
    virtual void on_disk_buffers_available() = 0;

protected:
    ~disk_observer() = default;
};

} // namespace quillon
