// Drive classification from the file-system type (statfs), the mount options and the block
// device's rotational flag in sysfs.
#include "quillon/aux/classify_drive.hpp"

#include "quillon/aux/path.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace quillon::aux {

namespace {

// Works out what kind of drive holds a path, which need not exist yet. It climbs to the nearest
// ancestor that statfs accepts, then asks the file-system type, the mount options and the device's
// sysfs entry in turn, and the first clear answer wins. Whatever can't be determined comes out as
// rotational_or_unknown.
constexpr long nfs_magic = 0x6969;
constexpr long smb_magic = 0x517b;
constexpr long cifs_magic = 0xff534d42;
constexpr long smb2_magic = 0xfe534d42;
constexpr long tmpfs_magic = 0x01021994;
constexpr long ramfs_magic = 0x858458f6;

// The options of the mount that holds path (the longest mount point that is a prefix of it).
std::string mount_options(std::string const& path)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::string best_point;
    std::string best_options;
    while (std::getline(mounts, line))
    {
        std::istringstream fields(line);
        std::string device, point, type, options;
        if (!(fields >> device >> point >> type >> options)) continue;
        // The prefix has to end at a slash in path: /mnt/a holds /mnt/a/b but not /mnt/ab. The
        // root needs its own case, as its point already is that slash.
        bool const below =
            path == point || point == "/"
            || (path.size() > point.size() && path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
        // Of two mounts on the same point the later line wins, since it covers the earlier one.
        if (below && point.size() >= best_point.size())
        {
            best_point = point;
            // The added commas let ",dax" match the first option as well, but not the end of a
            // word such as nodax.
            best_options = "," + options + ",";
        }
    }
    return best_options;
}

// "0" in the device's queue/rotational (a partition's queue is its disk's).
bool solid_state_device(dev_t device)
{
    auto const base = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    for (auto const* queue : {"/queue/rotational", "/../queue/rotational"})
    {
        std::ifstream in(base + queue);
        int rotational = 1;
        // A file that is absent or holds no number fails here, and the next path is tried.
        if (in >> rotational) return rotational == 0;
    }
    return false;
}

} // namespace

drive_kind classify_drive(std::string_view path)
{
    std::string existing;
    try
    {
        existing = normalize_path(to_native_long_path(path));
    }
    catch (std::exception const&)
    {
        return drive_kind::rotational_or_unknown;
    }
    struct statfs fs
    {};
    while (::statfs(existing.c_str(), &fs) != 0)
    {
        // The root is the last ancestor there is, so climbing ends here.
        if (existing.empty() || is_root_path(existing)) return drive_kind::rotational_or_unknown;
        existing = parent_path(existing);
        while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    }
    switch (static_cast<long>(fs.f_type))
    {
    case nfs_magic:
    case smb_magic:
    case cifs_magic:
    case smb2_magic: return drive_kind::remote;
    case tmpfs_magic:
    case ramfs_magic: return drive_kind::memory_or_dax;
    default: break;
    }
    if (mount_options(existing).find(",dax") != std::string::npos) return drive_kind::memory_or_dax;
    struct stat st
    {};
    if (::stat(existing.c_str(), &st) != 0) return drive_kind::rotational_or_unknown;
    return solid_state_device(st.st_dev) ? drive_kind::solid_state : drive_kind::rotational_or_unknown;
}

} // namespace quillon::aux
