// Hard links, with a copy where the file system has none.
#include "quillon/aux/copy_file.hpp"
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"

#include <cerrno>

#include <unistd.h>

namespace quillon::aux {

void hard_link(std::string_view file, std::string_view link, error_code& ec)
{
    ec.clear();
    if (::link(to_native_long_path(file).c_str(), to_native_long_path(link).c_str()) == 0) return;
    // EPERM and EOPNOTSUPP: the file system has no hard links. EXDEV is a real failure: another
    // file system would get an independent copy.
    if (errno == EPERM || errno == EOPNOTSUPP)
    {
        storage_error se;
        copy_file(file, link, se);
        ec = se.ec;
        return;
    }
    ec = error_code(errno, boost::system::generic_category());
}

} // namespace quillon::aux
