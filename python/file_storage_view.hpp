// File lists that belong to another object (the lists of a torrent_info or a create_torrent) as Python
// sees them: the Python object keeps the owner alive and cannot change the list, whose shape the owner
// relies on.
#pragma once

#include "python_error.hpp"

#include "quillon/file_storage.hpp"

#include <memory>
#include <string>
#include <utility>

namespace quillon::python {

// The deleter of a view: it frees nothing and only holds the owner, named by its Python class.
struct file_storage_view_owner
{
    void operator()(file_storage*) const noexcept {}

    std::shared_ptr<void const> owner;
    char const* owner_class;
};

inline std::shared_ptr<file_storage> file_storage_view(std::shared_ptr<void const> owner, char const* owner_class,
                                                       file_storage const& fs)
{
    return {const_cast<file_storage*>(&fs), file_storage_view_owner{std::move(owner), owner_class}};
}

// The list to change; a view refuses. fs must be the pointer a Python object holds, not a
// conversion of it.
inline file_storage& writable(std::shared_ptr<file_storage> const& fs)
{
    if (auto const* view = std::get_deleter<file_storage_view_owner>(fs))
        raise_error(PyExc_TypeError,
                    std::string("this file_storage belongs to a ") + view->owner_class + " and cannot be changed");
    return *fs;
}

} // namespace quillon::python
