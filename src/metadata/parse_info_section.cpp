// Validation of an "info" dictionary into a torrent_info: file lists, file trees, hashes and flags.
#include "quillon/torrent_info.hpp"

#include "quillon/aux/path.hpp"
#include "quillon/aux/sanitize.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"

#include <algorithm>
#include <cstring>

namespace quillon {

namespace {

// Largest "piece length": 512 MiB less one block.
constexpr std::int64_t max_piece_length = 0x1fffc000;
constexpr std::int64_t min_v2_piece_length = 0x4000;
constexpr std::uint64_t max_file_length = 0xfffffffbfff;
// Below this, 20 bytes per piece still fit 32 bits.
constexpr std::int64_t max_piece_count = 107374182;

// What every file of one parse shares: where the decoded "info" bytes start, where the copy of
// them starts, and the nesting bound.
struct section_view
{
    char const* decoded;
    char const* copy;
    int max_path_depth;

    // The same bytes inside the torrent's own copy of the section.
    char const* in_copy(char const* decoded_position) const noexcept { return copy + (decoded_position - decoded); }
    std::uint32_t position(char const* decoded_position) const noexcept
    {
        return static_cast<std::uint32_t>(decoded_position - decoded);
    }
};

bool fail_with(error_code& ec, errors::error_code_enum e)
{
    ec = errors::make_error_code(e);
    return false;
}

bdecode_node of_type(bdecode_node const& node, bdecode_node::type_t type)
{
    return node && node.type() == type ? node : bdecode_node();
}

std::int64_t int_value_or(bdecode_node const& node, std::int64_t default_value)
{
    return node && node.type() == bdecode_node::int_t ? node.int_value() : default_value;
}

// The keys of one file entry, read in one pass: files are many and their dictionaries small. As
// with a lookup, the first of two equal keys counts; a value of the wrong type reads as absent.
struct file_keys
{
    explicit file_keys(bdecode_node const& dict)
    {
        for (int i = 0, n = dict.dict_size(); i < n; ++i)
        {
            auto [key, value] = dict.dict_at(i);
            bdecode_node* const slot = key == "length"         ? &length
                                       : key == "pieces root"  ? &pieces_root
                                       : key == "path"         ? &path
                                       : key == "path.utf-8"   ? &path_utf8
                                       : key == "attr"         ? &attr
                                       : key == "mtime"        ? &mtime
                                       : key == "sha1"         ? &sha1
                                       : key == "symlink path" ? &symlink_path
                                                               : nullptr;
            if (slot != nullptr && !*slot) *slot = std::move(value);
        }
    }

    file_flags_t flags() const
    {
        file_flags_t flags{};
        if (!of_type(attr, bdecode_node::string_t)) return flags;
        for (char const c : attr.string_value())
        {
            switch (c)
            {
            case 'p': flags |= file_storage::flag_pad_file; break;
            case 'h': flags |= file_storage::flag_hidden; break;
            case 'x': flags |= file_storage::flag_executable; break;
            case 'l': flags |= file_storage::flag_symlink; break;
            default: break;
            }
        }
        return flags;
    }

    bdecode_node length, pieces_root, path, path_utf8, attr, mtime, sha1, symlink_path;
};

bool read_length(file_keys const& keys, file_flags_t flags, std::int64_t& length, error_code& ec)
{
    if (flags & file_storage::flag_symlink)
    {
        length = 0;
        return true;
    }
    length = int_value_or(keys.length, -1);
    // Unsigned, so that a negative or missing length fails too.
    if (static_cast<std::uint64_t>(length) > max_file_length) return fail_with(ec, errors::torrent_invalid_length);
    return true;
}

// Sanitises every element of a path list onto path; "." and ".." are skipped when asked.
bool append_path_list(std::string& path, bdecode_node const& list, bool skip_dot_elements, int max_depth,
                      error_code& ec)
{
    int const size = list.list_size();
    if (size > max_depth) return fail_with(ec, errors::torrent_directory_too_deep);
    for (int i = 0; i < size; ++i)
    {
        bdecode_node const element = list.list_at(i);
        if (element.type() != bdecode_node::string_t) return fail_with(ec, errors::torrent_invalid_name);
        std::string_view const text = element.string_value();
        if (skip_dot_elements && (text == "." || text == "..")) continue;
        aux::sanitize_path_element(path, text, true);
    }
    return true;
}

// The target of a symbolic link; found tells whether the entry names one.
bool read_symlink_target(file_keys const& keys, std::string& target, bool& found, int max_depth, error_code& ec)
{
    bdecode_node const list = of_type(keys.symlink_path, bdecode_node::list_t);
    found = bool(list);
    if (!found) return true;
    return append_path_list(target, list, true, max_depth, ec);
}

// The raw name, placed in the section copy, when the sanitised last element kept it unchanged:
// the layout then borrows it instead of copying.
std::string_view borrowable_name(std::string_view path, std::string_view raw, section_view const& section)
{
    std::size_t const separator = path.rfind('/');
    std::string_view const last = separator == std::string_view::npos ? path : path.substr(separator + 1);
    // A plain loop: find_first_not_of searches its character set once per byte.
    while (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
    if (raw.empty() || last != raw) return {};
    return {section.in_copy(raw.data()), raw.size()};
}

bool parse_v1_file_entry(bdecode_node const& entry, file_storage& target, std::string_view root_path,
                         section_view const& section, bool single_file, error_code& ec)
{
    if (entry.type() != bdecode_node::dict_t) return fail_with(ec, errors::torrent_file_parse_failed);

    file_keys const keys(entry);
    file_flags_t flags = keys.flags();
    std::int64_t length = 0;
    if (!read_length(keys, flags, length, ec)) return false;
    std::int64_t const mtime = int_value_or(keys.mtime, 0);

    std::string path(root_path);
    std::string_view name;
    if (single_file)
    {
        bdecode_node name_node = entry.dict_find_string("name.utf-8");
        if (!name_node) name_node = entry.dict_find_string("name");
        if (!name_node || name_node.string_length() == 0) return fail_with(ec, errors::torrent_missing_name);
        aux::sanitize_path_element(path, name_node.string_value(), false);
        if (path.empty()) return fail_with(ec, errors::torrent_missing_name);
        name = borrowable_name(path, name_node.string_value(), section);
    }
    else
    {
        bdecode_node path_list = of_type(keys.path_utf8, bdecode_node::list_t);
        if (!path_list) path_list = of_type(keys.path, bdecode_node::list_t);
        if (path_list && path_list.list_size() > 0)
        {
            path.reserve(path.size() + std::size_t(path_list.data_section().size()));
            if (!append_path_list(path, path_list, false, section.max_path_depth, ec)) return false;
            name = borrowable_name(path, path_list.list_at(path_list.list_size() - 1).string_value(), section);
        }
        else if (flags & file_storage::flag_pad_file)
        {
            // Outside the torrent's directory, named by its size.
            path = ".pad/";
            path += aux::to_string(length).data();
        }
        else
        {
            return fail_with(ec, errors::torrent_missing_name);
        }
    }

    if (path.find("_____padding_file_") != std::string::npos) flags |= file_storage::flag_pad_file;

    bdecode_node const sha1 = of_type(keys.sha1, bdecode_node::string_t);
    char const* const file_hash =
        sha1 && sha1.string_length() == int(sha1_hash::size()) ? section.in_copy(sha1.string_ptr()) : nullptr;

    std::string symlink_target;
    if (flags & file_storage::flag_symlink)
    {
        bool found = false;
        if (!read_symlink_target(keys, symlink_target, found, section.max_path_depth, ec)) return false;
        if (!found) flags &= ~file_storage::flag_symlink;
    }

    target.add_file_impl(ec, name, path, length, flags, file_hash, mtime, symlink_target, nullptr);
    return !ec;
}

bool parse_v2_file_entry(bdecode_node const& properties, file_storage& target, std::string_view path,
                         std::string_view name, section_view const& section, error_code& ec)
{
    if (properties.type() != bdecode_node::dict_t) return fail_with(ec, errors::torrent_file_parse_failed);

    file_keys const keys(properties);
    file_flags_t const flags = keys.flags();
    if (flags & file_storage::flag_pad_file) return fail_with(ec, errors::torrent_invalid_pad_file);
    std::int64_t length = 0;
    if (!read_length(keys, flags, length, ec)) return false;
    std::int64_t const mtime = int_value_or(keys.mtime, 0);

    // A link without a target is left to the layout, which keeps it as an empty file.
    std::string symlink_target;
    if (flags & file_storage::flag_symlink)
    {
        bool found = false;
        if (!read_symlink_target(keys, symlink_target, found, section.max_path_depth, ec)) return false;
    }

    char const* root = nullptr;
    if (symlink_target.empty() && length > 0)
    {
        bdecode_node const root_node = of_type(keys.pieces_root, bdecode_node::string_t);
        if (!root_node || root_node.string_length() != int(sha256_hash::size())
            || sha256_hash(root_node.string_ptr()).is_all_zeros())
        {
            return fail_with(ec, errors::torrent_missing_pieces_root);
        }
        root = section.in_copy(root_node.string_ptr());
    }

    target.add_file_impl(ec, name, path, length, flags, mtime, symlink_target, root);
    return !ec;
}

// Depth first with an explicit stack, so that hostile nesting is bounded by the path-depth
// limit alone and never by the call stack.
bool parse_v2_file_tree(bdecode_node const& tree, file_storage& target, std::string_view torrent_name,
                        section_view const& section, bool has_files_list, error_code& ec)
{
    struct frame
    {
        bdecode_node directory;
        std::string path;
        int next = 0;
    };
    std::vector<frame> stack;
    stack.push_back({tree, std::string(torrent_name), 0});
    bool first_entry = true;
    // Reused for every entry, so that paths cost no allocation once it has grown.
    std::string path;

    while (!stack.empty())
    {
        frame& top = stack.back();
        if (top.next >= top.directory.dict_size())
        {
            stack.pop_back();
            continue;
        }
        auto const [key, value] = top.directory.dict_at(top.next++);
        if (value.type() != bdecode_node::dict_t || key.empty())
            return fail_with(ec, errors::torrent_file_parse_failed);

        // A file is a dictionary whose only key is empty; its properties sit under that key.
        bdecode_node properties;
        if (value.dict_size() == 1)
        {
            auto [properties_key, properties_value] = value.dict_at(0);
            if (properties_key.empty()) properties = std::move(properties_value);
        }
        bool const is_file = bool(properties);
        // A lone top-level file without a v1 list is the whole torrent: no directory above it.
        bool const lone_file = is_file && first_entry && tree.dict_size() == 1 && !has_files_list;
        first_entry = false;

        if (lone_file)
            path.clear();
        else
            path.assign(top.path);
        aux::sanitize_path_element(path, key, true);

        if (is_file)
        {
            if (!parse_v2_file_entry(properties, target, path, borrowable_name(path, key, section), section, ec))
            {
                return false;
            }
        }
        else
        {
            if (int(stack.size()) > section.max_path_depth) return fail_with(ec, errors::torrent_directory_too_deep);
            if (value.dict_size() > 0) stack.push_back({value, path, 0});
        }
    }
    return true;
}

bool is_power_of_two(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

} // namespace

bool torrent_info::parse_info_section(bdecode_node const& info, error_code& ec, decode_limits const& limits)
{
    if (info.type() != bdecode_node::dict_t) return fail_with(ec, errors::torrent_info_no_dict);

    std::span<char const> const section = info.data_section();
    if (section.size() >= 0x7fffffff) return fail_with(ec, errors::metadata_too_large);
    if (section.empty() || section.front() != 'd' || section.back() != 'e')
    {
        return fail_with(ec, errors::invalid_bencoding);
    }

    std::shared_ptr<char[]> copy(new char[section.size()]);
    std::memcpy(copy.get(), section.data(), section.size());
    m_info_section = std::move(copy);
    m_info_section_size = static_cast<std::int32_t>(section.size());
    section_view const view{section.data(), m_info_section.get(), limits.max_path_depth};

    auto const meta_version = static_cast<std::int32_t>(info.dict_find_int_value("meta version", -1));
    if (meta_version > 0)
    {
        // Only the verdict matters, not the description.
        char soft_error[200];
        if (info.find_soft_error(soft_error)) return fail_with(ec, errors::invalid_bencoding);
        if (meta_version > 2) return fail_with(ec, errors::torrent_unknown_version);
    }
    bool const v2_metadata = meta_version >= 2;

    bdecode_node const files_list = info.dict_find_list("files");
    bool const has_length = bool(info.dict_find("length"));
    bool const v1_data = meta_version < 2 || files_list || has_length;
    m_info_hash.v1 = v1_data ? hasher(section).final() : sha1_hash();
    m_info_hash.v2 = v2_metadata ? hasher256(section).final() : sha256_hash();

    std::int64_t const piece_length = info.dict_find_int_value("piece length", -1);
    if (piece_length < 1 || piece_length > max_piece_length) return fail_with(ec, errors::torrent_missing_piece_length);
    if (v2_metadata && (piece_length < min_v2_piece_length || !is_power_of_two(piece_length)))
    {
        return fail_with(ec, errors::torrent_missing_piece_length);
    }
    file_storage files;
    files.set_piece_length(static_cast<int>(piece_length));
    files.hold_buffer(m_info_section);

    bdecode_node name_node = info.dict_find_string("name.utf-8");
    if (!name_node) name_node = info.dict_find_string("name");
    if (!name_node) return fail_with(ec, errors::torrent_missing_name);
    std::string name;
    aux::sanitize_path_element(name, name_node.string_value(), false);
    if (name.empty())
    {
        sha1_hash const id = v1_data ? m_info_hash.v1 : hasher(section).final();
        name = to_hex({id.data(), sha1_hash::size()});
    }

    // A hybrid's v1 list goes here, only to be checked against its v2 tree.
    file_storage v1_check;
    if (v2_metadata) v1_check.set_piece_length(static_cast<int>(piece_length));

    bdecode_node const file_tree = info.dict_find_dict("file tree");
    if (!v2_metadata && file_tree) return fail_with(ec, errors::torrent_missing_meta_version);
    if (v2_metadata)
    {
        if (!file_tree) return fail_with(ec, errors::torrent_missing_file_tree);
        // A file with a root takes at least 69 bytes of the tree and may bring a pad entry; growing
        // the list on the way would move every entry several times.
        files.reserve(static_cast<int>(file_tree.data_section().size() / 69 * 2));
        if (!parse_v2_file_tree(file_tree, files, name, view, bool(files_list), ec)) return false;
        files.resolve_symlink_targets();
    }

    file_storage& v1_target = v2_metadata ? v1_check : files;
    if (files_list)
    {
        int const count = files_list.list_size();
        v1_target.reserve(count);
        for (int i = 0; i < count; ++i)
        {
            if (!parse_v1_file_entry(files_list.list_at(i), v1_target, name, view, false, ec)) return false;
        }
        v1_target.resolve_symlink_targets();
    }
    else if (!v2_metadata || has_length)
    {
        if (!parse_v1_file_entry(info, v1_target, {}, view, true, ec)) return false;
    }

    if (files.num_files() == 0) return fail_with(ec, errors::no_files_in_torrent);
    if (files.name().empty()) return fail_with(ec, errors::torrent_missing_name);

    if (v2_metadata && v1_check.num_files() > 0)
    {
        // The v2 layout pads its last file; a v1 list need not.
        if (files.num_files() == v1_check.num_files() + 1) files.drop_trailing_pad_file();
        if (!same_file_layout(files, v1_check)) return fail_with(ec, errors::torrent_inconsistent_files);
    }

    std::int64_t const total_size = files.total_size();
    if (total_size / piece_length >= 0x40000000) return fail_with(ec, errors::too_many_pieces_in_torrent);
    std::int64_t const piece_count = (total_size + piece_length - 1) / piece_length;
    if (piece_count >= max_piece_count || piece_count > limits.max_pieces)
    {
        return fail_with(ec, errors::too_many_pieces_in_torrent);
    }
    files.set_num_pieces(static_cast<int>(piece_count));

    bdecode_node const pieces = info.dict_find_string("pieces");
    if (pieces)
    {
        if (pieces.string_length() != piece_count * std::int64_t(sha1_hash::size()))
        {
            return fail_with(ec, errors::torrent_invalid_hashes);
        }
    }
    else if (v1_data)
    {
        return fail_with(ec, errors::torrent_missing_pieces);
    }

    // Nothing below can fail but the size test, which keeps the object untouched on failure.
    if (total_size == 0) return fail_with(ec, errors::torrent_invalid_length);

    if (pieces) m_piece_hashes = view.position(pieces.string_ptr());
    if (info.dict_find_int_value("private", 0) != 0) m_flags |= private_torrent;

    if (bdecode_node const similar = info.dict_find_list("similar"))
    {
        for (int i = 0, n = similar.list_size(); i < n; ++i)
        {
            bdecode_node const hash = similar.list_at(i);
            if (hash.type() != bdecode_node::string_t || hash.string_length() != int(sha1_hash::size())) continue;
            m_similar_torrents.push_back(view.position(hash.string_ptr()));
        }
    }

    if (bdecode_node const collections = info.dict_find_list("collections"))
    {
        for (int i = 0, n = collections.list_size(); i < n; ++i)
        {
            bdecode_node const collection = collections.list_at(i);
            if (collection.type() != bdecode_node::string_t) continue;
            m_collections.emplace_back(view.position(collection.string_ptr()),
                                       static_cast<std::uint32_t>(collection.string_length()));
        }
    }

    if (bdecode_node const cert = info.dict_find_string("ssl-cert"))
    {
        m_flags |= ssl_torrent;
        m_ssl_cert_position = view.position(cert.string_ptr());
        m_ssl_cert_length = static_cast<std::uint32_t>(cert.string_length());
    }

    m_files.swap(files);
    return true;
}

} // namespace quillon
