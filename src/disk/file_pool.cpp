// The two pools: files opened as plain handles, and as mappings under the storage's per-file lock.
#include "quillon/aux/impl/file_pool.hpp"

namespace quillon::aux {

std::shared_ptr<file_handle> file_handle_entry::open(std::string const& path, std::int64_t size, open_mode_t mode,
                                                     std::shared_ptr<std::mutex> const&)
{
    return std::make_shared<file_handle>(path, size, mode);
}

std::shared_ptr<file_mapping> file_view_entry::open(std::string const& path, std::int64_t size, open_mode_t mode,
                                                    std::shared_ptr<std::mutex> const& open_unmap_lock)
{
    std::unique_lock<std::mutex> lock;
    if (open_unmap_lock) lock = std::unique_lock(*open_unmap_lock);
    file_handle f(path, size, mode);
    return std::make_shared<file_mapping>(std::move(f), mode, size, open_unmap_lock);
}

template class file_pool_impl<file_handle_entry>;
template class file_pool_impl<file_view_entry>;

} // namespace quillon::aux
