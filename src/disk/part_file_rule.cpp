// Which files keep their data in the part file.
#include "quillon/aux/part_file_rule.hpp"

#include "quillon/hex.hpp"

namespace quillon::aux {

std::string part_file_name(sha1_hash const& info_hash)
{
    return "." + to_hex({info_hash.data(), info_hash.size()}) + ".parts";
}

// Entries missing from either vector have a default: without a priority the file is wanted and
// stays out of the part file, without a flag the part file is allowed.
bool use_partfile(std::vector<download_priority_t> const& priorities, std::vector<bool> const& flags,
                  file_index_t file) noexcept
{
    auto const i = static_cast<std::size_t>(static_cast<int>(file));
    if (i >= priorities.size() || priorities[i] != dont_download) return false;
    return i >= flags.size() || flags[i];
}

void set_use_partfile(std::vector<bool>& flags, file_index_t file, bool value)
{
    auto const i = static_cast<std::size_t>(static_cast<int>(file));
    if (i >= flags.size())
    {
        // An index past the end already reads as true, so only false needs an entry. Setting file
        // 2 to false in an empty vector gives true, true, false.
        if (value) return;
        flags.resize(i + 1, true);
    }
    flags[i] = value;
}

} // namespace quillon::aux
