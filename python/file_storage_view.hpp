// File lists that belong to another object (the layouts of a torrent_info) as Python sees them: the
// Python object keeps the owner alive and cannot change the list, whose shape the owner relies on.
#pragma once

#include "python_error.hpp"

#include "quillon/file_storage.hpp"

#include <memory>
#include <utility>

namespace quillon::python {

// The deleter of a view: it frees nothing and only holds the owner.
struct file_storage_view_owner
{
    void operator()(file_storage*) const noexcept {}

    std::shared_ptr<void const> owner;
};

inline std::shared_ptr<file_storage> file_storage_view(std::shared_ptr<void const> owner, file_storage const& fs)
{
    return {const_cast<file_storage*>(&fs), file_storage_view_owner{std::move(owner)}};
}

// The list to change; a view refuses. fs must be the pointer a Python object holds, not a
// conversion of it.
inline file_storage& writable(std::shared_ptr<file_storage> const& fs)
{
    if (std::get_deleter<file_storage_view_owner>(fs) != nullptr)
        raise_error(PyExc_TypeError, "this file_storage belongs to a torrent_info and cannot be changed");
    return *fs;
}

} // namespace quillon::python
