// The packed file record: copying, moving and the borrowed or owned name.
#include "quillon/file_storage.hpp"

#include <cstring>
#include <utility>

#include "quillon/aux/string_util.hpp"

namespace quillon::aux {

namespace {

// Every field, the name pointer included; the callers settle who owns the name.
void copy_fields(stored_file_entry& to, stored_file_entry const& from) noexcept
{
    to.offset = from.offset;
    to.symlink_index = from.symlink_index;
    to.path_outside_root = from.path_outside_root;
    to.size = from.size;
    to.name_length = from.name_length;
    to.pad_file = from.pad_file;
    to.hidden_attribute = from.hidden_attribute;
    to.executable_attribute = from.executable_attribute;
    to.symlink_attribute = from.symlink_attribute;
    to.name = from.name;
    to.root = from.root;
    to.directory_index = from.directory_index;
}

} // namespace

stored_file_entry::stored_file_entry(stored_file_entry const& other)
{
    copy_fields(*this, other);
    if (name != nullptr && name_length == owned_name) name = allocate_string_copy(name).release();
}

stored_file_entry::stored_file_entry(stored_file_entry&& other) noexcept { *this = std::move(other); }

stored_file_entry& stored_file_entry::operator=(stored_file_entry const& other)
{
    if (this != &other) *this = stored_file_entry(other);
    return *this;
}

stored_file_entry& stored_file_entry::operator=(stored_file_entry&& other) noexcept
{
    if (this == &other) return *this;
    free_name();
    copy_fields(*this, other);
    other.name = nullptr;
    other.name_length = 0;
    return *this;
}

stored_file_entry::~stored_file_entry() { free_name(); }

void stored_file_entry::free_name() noexcept
{
    if (name_length == owned_name) delete[] name;
    name = nullptr;
    name_length = 0;
}

void stored_file_entry::set_name(std::string_view text, bool borrow)
{
    // The new name is made before the old one goes: text may point into it.
    char const* new_name = nullptr;
    std::uint64_t new_length = 0;
    // The all-ones length marks an owned name, so a borrowed one must stay below it.
    if (text.empty())
    {
        free_name();
        return;
    }
    if (borrow && text.size() < owned_name)
    {
        new_name = text.data();
        new_length = text.size();
    }
    else
    {
        new_name = allocate_string_copy(text).release();
        new_length = owned_name;
    }
    free_name();
    name = new_name;
    name_length = new_length;
}

std::string_view stored_file_entry::name_view() const noexcept
{
    if (name == nullptr) return {};
    if (name_length == owned_name) return {name, std::strlen(name)};
    return {name, static_cast<std::size_t>(name_length)};
}

} // namespace quillon::aux
