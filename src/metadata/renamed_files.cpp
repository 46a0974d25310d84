// Renames of a torrent's files, resolved against the file_storage they are layered over.
#include "quillon/renamed_files.hpp"

#include "quillon/aux/path.hpp"
#include "quillon/file_storage.hpp"

namespace quillon {

// Stores each rename as a kind and a path, sorted by whether the new name is absolute, starts with
// the torrent's name or does neither. Look-ups use the stored rename if there is one and otherwise
// ask the file_storage. Import and export convert to and from plain names, so both should be given
// the file_storage that the renames belong to.
void renamed_files::rename_file(file_storage const& fs, file_index_t index, std::string_view new_filename)
{
    if (new_filename.empty()) return;
    auto& [kind, path] = m_renamed[index];
    if (aux::is_complete(new_filename))
    {
        kind = rename_kind::absolute;
        path = new_filename;
        return;
    }
    auto const [first, rest] = aux::split_path_first(new_filename);
    if (first != fs.name())
    {
        kind = rename_kind::relative_to_save_path;
        path = new_filename;
        return;
    }
    // The root name is dropped here and put back on look-up: with a torrent named "root",
    // "root/a/b" is stored as "a/b".
    kind = rename_kind::inside_root;
    path = rest;
}

std::string renamed_files::file_path(file_storage const& fs, file_index_t index, std::string_view save_path) const
{
    auto const found = m_renamed.find(index);
    if (found == m_renamed.end()) return fs.file_path(index, save_path);
    auto const& [kind, path] = found->second;
    switch (kind)
    {
    case rename_kind::absolute: return path;
    case rename_kind::relative_to_save_path: return aux::combine_path(save_path, path);
    // Leaves the switch for the return below, which puts the root name between save_path and the
    // path.
    case rename_kind::inside_root: break;
    }
    return aux::combine_path(aux::combine_path(save_path, fs.name()), path);
}

std::string_view renamed_files::file_name(file_storage const& fs, file_index_t index) const
{
    auto const found = m_renamed.find(index);
    if (found == m_renamed.end()) return fs.file_name(index);
    // The view points into the stored path, so it must not be used after that file is renamed
    // again.
    return aux::split_path_last(found->second.second).second;
}

bool renamed_files::file_absolute_path(file_storage const& fs, file_index_t index) const
{
    auto const found = m_renamed.find(index);
    if (found == m_renamed.end()) return fs.file_absolute_path(index);
    return found->second.first == rename_kind::absolute;
}

void renamed_files::import_filenames(file_storage const& fs, std::map<file_index_t, std::string> const& filenames)
{
    // Indices outside the torrent are ignored, and the rest pass through rename_file, which works
    // out their kind again.
    for (auto const& [index, name] : filenames)
        if (index >= file_index_t(0) && index < fs.end_file()) rename_file(fs, index, name);
}

std::map<file_index_t, std::string> renamed_files::export_filenames(file_storage const& fs) const
{
    std::map<file_index_t, std::string> result;
    for (auto const& [index, renamed] : m_renamed)
    {
        auto const& [kind, path] = renamed;
        // The root name is restored, so importing the result gives the same kind and path.
        result.emplace(index, kind == rename_kind::inside_root ? aux::combine_path(fs.name(), path) : path);
    }
    return result;
}

} // namespace quillon
