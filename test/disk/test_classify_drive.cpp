// Drive kinds from what Linux tells about a path.
#include "quillon/aux/classify_drive.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/statfs.h>

namespace aux = quillon::aux;

TEST(classify_drive, memory_file_systems_and_missing_paths)
{
    struct statfs fs
    {};
    // /dev/shm is tmpfs on Debian; a path that does not exist yet counts by its parent.
    if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994)
    {
        EXPECT_EQ(aux::classify_drive("/dev/shm"), aux::drive_kind::memory_or_dax);
        EXPECT_EQ(aux::classify_drive("/dev/shm/no/such/dir"), aux::drive_kind::memory_or_dax);
        quillon::test::temp_folder folder("/dev/shm");
        EXPECT_EQ(aux::classify_drive(folder.path()), aux::drive_kind::memory_or_dax);
    }
    // Whatever holds the temporary folder, the answer is one of the kinds and never a failure.
    quillon::test::temp_folder folder;
    auto const kind = aux::classify_drive(folder / "x");
    EXPECT_LE(static_cast<int>(kind), 3);
    EXPECT_EQ(aux::classify_drive("/proc/self"), aux::drive_kind::rotational_or_unknown);
}
