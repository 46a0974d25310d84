/*
 * Exercises torrent creation from a list of files to the finished .torrent bytes, covering the
 * piece length, refused totals, the ordered and padded layout, the setters and the generated
 * dictionaries. A test usually builds a create_torrent, fills in piece hashes through
 * set_all_hashes, then calls generate_and_load, which compares the two output forms and reads the
 * bytes back. Hashes have to be set before generating, since generation refuses an incomplete set.
 * They are digests of short made-up texts, so no files on disk are needed. Refusals are compared
 * by error code through thrown_code.
 */
#include "quillon/create_torrent.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <tuple>

#include "support/metadata_fixtures.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/error_code.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {
namespace {

using files_t = std::vector<create_file_entry>;

// Builds an entry from just the fields a test cares about; the last two stay zero and empty.
create_file_entry file(std::string path, std::int64_t size, file_flags_t flags = {})
{
    return {std::move(path), size, flags, 0, {}};
}

// Returns the code of the system_error that the call throws, or a default code, meaning success,
// if it returns normally. A refusal that does not happen therefore shows up as a mismatch with the
// expected code. Exceptions of other types pass through and fail the test.
template <typename F>
error_code thrown_code(F&& f)
{
    try
    {
        f();
    }
    catch (boost::system::system_error const& e)
    {
        return e.code();
    }
    return {};
}

TEST(create_torrent, piece_size_is_chosen_and_checked)
{
    struct row
    {
        std::int64_t total;
        int requested;
        create_flags_t flags;
        int piece_length; // 0: refused with code
        error_code code;
    };
    error_code const invalid = errors::invalid_piece_size;
    // With no size requested the length steps up with the total: 2,684,355 bytes stay at 16384 and
    // one byte more gives 32768. A request of 1000 is raised to 16384. 49152 is a multiple of
    // 16384 but no power of two, so it needs v1_only, and 10000 needs allow_odd_piece_size as
    // well. 2^28 and negative sizes are refused with or without v1_only.
    row const rows[] = {
        {1'000'000, 0, {}, 16384, {}},
        {2'684'355, 0, {}, 16384, {}},
        {2'684'356, 0, {}, 32768, {}},
        {3'000'000, 0, {}, 32768, {}},
        {703'687'441'777, 0, {}, 8 << 20, {}},
        {703'687'441'778, 0, {}, 16 << 20, {}},
        {100'000, 1000, {}, 16384, {}},
        {100'000, 49152, {}, 0, invalid},
        {100'000, 49152, create_flags::v1_only, 49152, {}},
        {100'000, 8192, create_flags::v1_only, 8192, {}},
        {100'000, 10000, create_flags::v1_only, 0, invalid},
        {100'000, 10000, create_flags::v1_only | create_flags::allow_odd_piece_size, 10000, {}},
        {100'000, 268'435'456, {}, 0, invalid},
        {100'000, 268'435'456, create_flags::v1_only, 0, invalid},
        {100'000, -16384, {}, 0, invalid},
        {100'000, -16384, create_flags::v1_only, 0, invalid},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.total) + " " + std::to_string(r.requested));
        if (r.piece_length == 0)
        {
            // The object is built and dropped inside the lambda, because the constructor itself
            // does the refusing.
            EXPECT_EQ(thrown_code([&] { create_torrent({file("f", r.total)}, r.requested, r.flags); }), r.code);
            continue;
        }
        create_torrent const ct({file("f", r.total)}, r.requested, r.flags);
        EXPECT_EQ(ct.piece_length(), r.piece_length);
        // The division rounds up, since a partly filled last piece still counts: 100,000 bytes at
        // 16384 make 7 pieces.
        EXPECT_EQ(ct.num_pieces(), (r.total + r.piece_length - 1) / r.piece_length);
    }
}

TEST(create_torrent, refuses_empty_and_oversized_lists)
{
    EXPECT_EQ(thrown_code([] { create_torrent(files_t{}); }), error_code(errors::no_files_in_torrent));
    // A list with files in it but no bytes is a different error from an empty list.
    EXPECT_EQ(thrown_code([] {
                  create_torrent({file("d/a", 0), file("d/b", 0)});
              }),
              error_code(errors::torrent_invalid_length));
    // This is 2^62. One such file fits in 64 bits, but two add up to 2^63, one past the largest
    // signed value.
    auto const big = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    EXPECT_EQ(thrown_code([&] {
                  create_torrent({file("d/a", big), file("d/b", big)});
              }),
              make_error_code(boost::system::errc::file_too_large));
}

// Totals near the 64-bit limit: the pad files of the canonical layout may pass it, and the piece
// count may pass a 32-bit piece index, which cut to 32 bits left a torrent of no pieces.
TEST(create_torrent, refuses_totals_it_cannot_count_in_pieces)
{
    auto const most = std::numeric_limits<std::int64_t>::max();
    error_code const too_large = make_error_code(boost::system::errc::file_too_large);
    error_code const too_many = errors::too_many_pieces_in_torrent;
    struct row
    {
        char const* name;
        files_t files;
        int piece_size;
        create_flags_t flags;
        error_code code;
    };
    // 2^62 bytes at 16384 are 2^48 pieces, whose low 32 bits are all zero. 2^31 pieces is the
    // smallest count that an int cannot hold. In the two pad rows the files alone add up to 95
    // below the limit, so it is the padding that goes over, and that has to be noticed before the
    // pieces are counted.
    row const rows[] = {
        {"largest file", {file("a", most)}, 0, {}, too_many},
        {"2^62 bytes", {file("a", std::int64_t(1) << 62)}, 0, {}, too_many},
        {"2^62 bytes, v1", {file("a", std::int64_t(1) << 62)}, 16384, create_flags::v1_only, too_many},
        {"pieces just past 32 bits", {file("a", (std::int64_t(1) << 31) * 16384)}, 16384, {}, too_many},
        {"pad past the largest total", {file("d/a", most - 100), file("d/b", 5)}, 16384, {}, too_large},
        {"pad before a file, past it",
         {file("d/a", 5), file("d/b", most - 100)},
         16384,
         create_flags::canonical_files_no_tail_padding,
         too_large},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(thrown_code([&] { create_torrent(r.files, r.piece_size, r.flags); }), r.code);
    }

    // The most pieces a piece index holds still fit.
    create_torrent const widest({file("a", std::int64_t(std::numeric_limits<int>::max()) * 16384)}, 16384,
                                create_flags::v1_only);
    EXPECT_EQ(widest.num_pieces(), std::numeric_limits<int>::max());
}

// Reduces the file list to names and sizes, so that a whole layout, pads included, compares in one
// assertion and prints readably.
std::vector<std::pair<std::string, std::int64_t>> layout(create_torrent const& ct)
{
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (create_file_entry const& f : ct.file_list()) out.emplace_back(f.filename, f.size);
    return out;
}

TEST(create_torrent, canonical_layout_sorts_and_pads)
{
    using L = std::vector<std::pair<std::string, std::int64_t>>;
    struct row
    {
        files_t files;
        create_flags_t flags;
        L expected;
        std::int64_t total;
    };
    // A pad fills the rest of the piece and carries its own size as its name: 20 + 16364 = 16384.
    // The no_tail_padding flag drops just the pad after the last file. v1_only alone keeps the
    // given order and adds no pads, and a torrent with a single file gets none even inside a
    // directory.
    row const rows[] = {
        {{file("d/b", 10), file("d/a", 20)},
         {},
         {{"d/a", 20}, {"d/.pad/16364", 16364}, {"d/b", 10}, {"d/.pad/16374", 16374}},
         32768},
        {{file("d/b", 10), file("d/a", 20)},
         create_flags::canonical_files_no_tail_padding,
         {{"d/a", 20}, {"d/.pad/16364", 16364}, {"d/b", 10}},
         16394},
        {{file("d/b", 10), file("d/a", 20)}, create_flags::v1_only, {{"d/b", 10}, {"d/a", 20}}, 30},
        {{file("d/b", 10), file("d/a", 20)},
         create_flags::v1_only | create_flags::canonical_files,
         {{"d/a", 20}, {"d/.pad/16364", 16364}, {"d/b", 10}, {"d/.pad/16374", 16374}},
         32768},
        {{file("f", 10)}, {}, {{"f", 10}}, 10},
        {{file("d/f", 10)}, {}, {{"d/f", 10}}, 10},
        // an empty file gets no pad; old pad entries are dropped
        {{file("d/e", 0), file("d/.pad/5", 5, file_storage::flag_pad_file), file("d/a", 20)},
         {},
         {{"d/a", 20}, {"d/.pad/16364", 16364}, {"d/e", 0}},
         16384},
        // elements compare before the separator: directory "A" before "A.txt" and "A-b"
        {{file("d/A.txt", 1), file("d/A/x", 1), file("d/A-b", 1), file("d/A1", 1), file("d/A b", 1)},
         create_flags::v1_only | create_flags::canonical_files_no_tail_padding,
         {{"d/A/x", 1},
          {"d/.pad/16383", 16383},
          {"d/A b", 1},
          {"d/.pad/16383", 16383},
          {"d/A-b", 1},
          {"d/.pad/16383", 16383},
          {"d/A.txt", 1},
          {"d/.pad/16383", 16383},
          {"d/A1", 1}},
         16384 * 4 + 1},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.expected.front().first);
        create_torrent const ct(r.files, 16384, r.flags);
        EXPECT_EQ(layout(ct), r.expected);
        // Pad files count towards the total, so two padded files of 20 and 10 bytes come to 32768.
        EXPECT_EQ(ct.total_size(), r.total);
    }

    create_torrent const ct({file("d/b", 10), file("d/a", 20)}, 16384);
    // The torrent's name is the first path element, also when the directory holds a single file.
    EXPECT_EQ(ct.name(), "d");
    EXPECT_EQ(ct.num_pieces(), 2);
    // The last piece is full because the tail pad adds 16374 bytes to the 10 of d/b.
    EXPECT_EQ(ct.piece_size(piece_index_t(1)), 16384);
    create_torrent const single({file("d/f", 10)});
    EXPECT_EQ(single.name(), "d");
}

TEST(create_torrent, file_storage_constructor_rewrites_the_layout)
{
    file_storage fs;
    fs.add_file("d/b", 10, {}, 1234);
    fs.add_file("d/a", 20);
    create_torrent const ct(fs, 16384);
    // The constructor writes its layout back into the caller's storage: two files went in, and
    // sorting and padding made them four. Indices the caller took beforehand no longer name the
    // same files.
    ASSERT_EQ(fs.num_files(), 4);
    EXPECT_EQ(fs.file_path(file_index_t(0)), "d/a");
    EXPECT_TRUE(fs.pad_file_at(file_index_t(1)));
    EXPECT_EQ(fs.file_path(file_index_t(2)), "d/b");
    // The 1234 given with d/b above is not kept, as the modification_time flag was not passed.
    EXPECT_EQ(fs.mtime(file_index_t(2)), 0);
    EXPECT_EQ(fs.piece_length(), 16384);
    EXPECT_EQ(fs.num_pieces(), 2);
    // Both calls have to return the same object, so a reference held by a caller does not refer to
    // a fresh temporary.
    EXPECT_EQ(&ct.files(), &ct.files());
    EXPECT_EQ(ct.files().num_files(), 4);
}

TEST(create_torrent, setters_check_kind_and_range)
{
    create_torrent ct({file("d/b", 10), file("d/a", 20)}, 16384);
    ct.add_tracker("http://c", 2);
    ct.add_tracker("http://a", 0);
    ct.add_tracker("http://b", 1);
    ct.add_tracker("http://a", 5);
    ct.add_tracker("", 0);
    ct.set_priv(true);
    EXPECT_TRUE(ct.priv());

    // The layout fills two pieces, so 0 and 1 are the valid indices and 2 is the first one past
    // the end.
    EXPECT_THROW(ct.set_hash(piece_index_t(2), sha1_hash("01234567890123456789")), std::out_of_range);
    EXPECT_THROW(ct.set_hash(piece_index_t(-1), sha1_hash("01234567890123456789")), std::out_of_range);
    // File indices count the pads, so the two files and their two pads take 0 to 3.
    EXPECT_THROW(ct.set_file_hash(file_index_t(4), sha1_hash("01234567890123456789")), std::out_of_range);
    // Here the piece index is relative to the file. d/a has 20 bytes and so a single piece, which
    // makes 1 out of range although the torrent as a whole has a piece 1.
    EXPECT_THROW(ct.set_v2_piece_hash(file_index_t(0), piece_index_t(1), sha256_hash()), std::out_of_range);

    // Index 0 is in range in both cases below, so the refusal comes from the kind of hash and not
    // from its position.
    create_torrent v2({file("f", 10)}, 0, create_flags::v2_only);
    EXPECT_EQ(thrown_code([&] { v2.set_hash(piece_index_t(0), sha1_hash("01234567890123456789")); }),
              error_code(errors::invalid_hash_entry));
    create_torrent v1({file("f", 10)}, 0, create_flags::v1_only);
    EXPECT_EQ(thrown_code([&] { v1.set_v2_piece_hash(file_index_t(0), piece_index_t(0), sha256_hash()); }),
              error_code(errors::invalid_hash_entry));
}

sha1_hash sha1_of(std::string const& text) { return sha1_hash(test::openssl_sha1(text).data()); }
sha256_hash sha256_of(std::string const& text) { return sha256_hash(test::openssl_sha256(text).data()); }

// Distinct made-up hashes for every piece, v1 and v2.
void set_all_hashes(create_torrent& ct, bool v1 = true, bool v2 = true)
{
    // v1 pieces run across the whole layout, so one index covers files and pads together.
    if (v1)
        for (int p = 0; p < ct.num_pieces(); ++p) ct.set_hash(piece_index_t(p), sha1_of("piece" + std::to_string(p)));
    if (!v2) return;
    auto const& files = ct.file_list();
    for (std::size_t f = 0; f < files.size(); ++f)
    {
        // Pad files and empty files have no v2 hashes, but they still take up an index, which is
        // why the loop walks the full list and skips them instead of filtering it first.
        if (files[f].flags & file_storage::flag_pad_file || files[f].size == 0) continue;
        // v2 pieces are counted from 0 within each file, rounded up: 40000 bytes at 16384 give 3.
        auto const pieces = (files[f].size + ct.piece_length() - 1) / ct.piece_length();
        for (int p = 0; p < pieces; ++p)
            ct.set_v2_piece_hash(file_index_t(static_cast<int>(f)), piece_index_t(p),
                                 sha256_of(files[f].filename + std::to_string(p)));
    }
}

// Strings print as text when a comparison fails, where vectors would print as lists of numbers.
std::string text(std::vector<char> const& bytes) { return {bytes.begin(), bytes.end()}; }

// Generates both forms, checks they agree, loads the file back and checks its info-hashes
// against digests of the "info" bytes.
bdecode_node generate_and_load(create_torrent const& ct, std::vector<char>& buffer)
{
    // The buffer belongs to the caller because data_section() on the decoded nodes views these
    // bytes. It has to stay alive and unchanged for as long as the returned root is in use.
    buffer = ct.generate_buf();
    std::vector<char> expected;
    bencode(expected, ct.generate());
    EXPECT_EQ(text(buffer), text(expected));

    bdecode_node const root = bdecode(buffer);
    // An info-hash covers the exact bytes of the "info" value, so they are cut from the buffer and
    // not encoded again.
    std::span<char const> const info = root.dict_find("info").data_section();
    std::string const info_bytes(info.begin(), info.end());
    torrent_info const ti{std::span<char const>(buffer)};
    // "pieces" is present when there are v1 hashes and "file tree" when there are v2 hashes. Each
    // info-hash is compared just when its part was written, so one helper serves v1, v2 and hybrid
    // torrents.
    if (root.dict_find("info").dict_find("pieces"))
    {
        EXPECT_EQ(test::bytes_of(ti.info_hashes().v1), test::openssl_sha1(info_bytes));
    }
    if (root.dict_find("info").dict_find("file tree"))
    {
        EXPECT_EQ(test::bytes_of(ti.info_hashes().v2), test::openssl_sha256(info_bytes));
    }
    return root;
}

TEST(create_torrent, generate_needs_complete_hashes)
{
    create_torrent ct({file("d/b", 10), file("d/a", 20)}, 16384);
    EXPECT_EQ(thrown_code([&] { std::ignore = ct.generate(); }), error_code(errors::invalid_hash_entry));
    // One of the two v1 pieces is still missing a hash, so the set is incomplete and the other
    // output form must refuse too.
    ct.set_hash(piece_index_t(0), sha1_of("x"));
    EXPECT_EQ(thrown_code([&] { std::ignore = ct.generate_buf(); }), error_code(errors::invalid_hash_entry));
    // With all v1 hashes and no v2 hashes the torrent can be generated, but as v1 only: the v2
    // keys are left out instead of causing an error.
    set_all_hashes(ct, true, false);
    std::vector<char> buffer;
    bdecode_node const root = generate_and_load(ct, buffer);
    EXPECT_FALSE(root.dict_find("info").dict_find("file tree"));
    EXPECT_FALSE(root.dict_find("piece layers"));
}

TEST(create_torrent, generate_hybrid_writes_pads_in_files_only)
{
    create_torrent ct({file("d/b", 10), file("d/a", 20)}, 16384);
    set_all_hashes(ct);
    // The trackers are added with the tiers mixed, so the expected list shows them grouped by
    // tier, with a before b inside tier 0 in the order they were added.
    ct.add_tracker("http://a", 0);
    ct.add_tracker("http://c", 1);
    ct.add_tracker("http://b", 0);
    ct.add_url_seed("http://seed");
    // A creation date of 0 means none, so the key has to be missing from the output further down.
    ct.set_creation_date(0);
    std::vector<char> buffer;
    bdecode_node const root = generate_and_load(ct, buffer);
    entry const e = ct.generate();

    entry const& files = e.dict().at("info").dict().at("files");
    // d/a, its pad, d/b and its pad. The file tree checked below holds just the two real files.
    ASSERT_EQ(files.list().size(), 4u);
    EXPECT_EQ(files.list()[1].dict().at("attr").string(), "p");
    // Paths are written as lists of elements without the leading "d", which is already the
    // torrent's name.
    EXPECT_EQ(files.list()[1].dict().at("path"), entry(entry::list_type{entry(".pad"), entry("16364")}));
    entry const& tree = e.dict().at("info").dict().at("file tree");
    EXPECT_EQ(tree.dict().size(), 2u);
    EXPECT_TRUE(tree.dict().count("a") && tree.dict().count("b"));
    // The single "announce" key repeats the first tracker of the lowest tier, for readers that
    // ignore the list.
    EXPECT_EQ(e.dict().at("announce").string(), "http://a");
    EXPECT_EQ(e.dict().at("announce-list"),
              entry(entry::list_type{entry(entry::list_type{entry("http://a"), entry("http://b")}),
                                     entry(entry::list_type{entry("http://c")})}));
    // One URL seed is written as a plain string; two or more become a list, as the equal-files
    // test checks.
    EXPECT_EQ(e.dict().at("url-list").string(), "http://seed");
    EXPECT_FALSE(e.dict().count("creation date"));
    // every file fits one piece: an empty dictionary
    EXPECT_TRUE(e.dict().at("piece layers").dict().empty());
}

TEST(create_torrent, names_beside_a_directory_keep_one_order)
{
    // Space, '-' and '.' sort before '/', so comparing whole path strings would put "A b", "A-b"
    // and "A.txt" ahead of "A/x". The file tree is a dictionary keyed by element, where "A" comes
    // first. The two orders have to agree for the list of files and the tree to describe the same
    // layout.
    files_t const files = {file("d/A.txt", 1), file("d/A/x", 1), file("d/A-b", 1), file("d/A b", 1), file("d/A1", 1)};
    // No flags gives the hybrid form, which writes both the file list and the tree; v2_only writes
    // the tree alone.
    for (create_flags_t flags : {create_flags_t{}, create_flags::v2_only})
    {
        create_torrent ct(files, 16384, flags);
        set_all_hashes(ct, !(flags & create_flags::v2_only), true);
        std::vector<char> buffer;
        generate_and_load(ct, buffer);
        std::vector<std::string> tree_keys;
        entry const e = ct.generate();
        for (auto const& [key, value] : e.dict().at("info").dict().at("file tree").dict()) tree_keys.push_back(key);
        EXPECT_EQ(tree_keys, (std::vector<std::string>{"A", "A b", "A-b", "A.txt", "A1"}));
    }
}

TEST(create_torrent, colliding_paths_fail)
{
    // The first two lists make "a" both a file and a directory, in either order, and the third
    // names one file twice. A tree has one node per name, so none of them can be written.
    for (files_t const& files : {files_t{file("d/a", 1), file("d/a/b", 1)}, files_t{file("d/a/b", 1), file("d/a", 1)},
                                 files_t{file("d/a", 1), file("d/a", 2)}})
    {
        create_torrent ct(files, 16384, create_flags::v2_only);
        // With the hashes complete, the error below can only come from the paths. Construction
        // accepts these lists; the clash is found when the tree is built.
        set_all_hashes(ct, false, true);
        EXPECT_EQ(thrown_code([&] { std::ignore = ct.generate(); }), error_code(errors::torrent_inconsistent_files));
        EXPECT_EQ(thrown_code([&] { std::ignore = ct.generate_buf(); }),
                  error_code(errors::torrent_inconsistent_files));
    }
}

TEST(create_torrent, equal_files_share_one_piece_layer_entry)
{
    create_torrent ct({file("d/a", 40000), file("d/b", 40000)}, 16384, create_flags::v2_only);
    // Indices 0 and 2 are d/a and d/b, as a pad sits between them. The hashes depend on the piece
    // number alone, so both files get the same three.
    for (int f : {0, 2})
        for (int p = 0; p < 3; ++p)
            ct.set_v2_piece_hash(file_index_t(f), piece_index_t(p), sha256_of(std::to_string(p)));
    ct.add_url_seed("http://one");
    ct.add_url_seed("http://two");
    std::vector<char> buffer;
    generate_and_load(ct, buffer);
    entry const e = ct.generate();
    // Piece layers are keyed by a file's root hash. Equal hashes give equal roots, so the two
    // files lead to one entry, with 3 hashes of 32 bytes in it.
    EXPECT_EQ(e.dict().at("piece layers").dict().size(), 1u);
    EXPECT_EQ(e.dict().at("piece layers").dict().begin()->second.string().size(), 3u * 32);
    EXPECT_EQ(e.dict().at("url-list").list().size(), 2u);
    EXPECT_FALSE(e.dict().at("info").dict().count("pieces"));
}

TEST(create_torrent, single_file_info_keys)
{
    // The executable flag is what produces "attr", and 777 is written as "mtime" because the
    // modification_time flag is passed below.
    create_file_entry f("f", 10, file_storage::flag_executable, 777, {});
    create_torrent ct({f}, 0, create_flags::v1_only | create_flags::modification_time);
    set_all_hashes(ct, true, false);
    ct.set_file_hash(file_index_t(0), sha1_of("file"));
    std::vector<std::string> keys;
    entry const e = ct.generate();
    for (auto const& [key, value] : e.dict().at("info").dict()) keys.push_back(key);
    // A single file has its "length" directly in the info dictionary, with no "files" list. "sha1"
    // is there because a file hash was set. Bencoded dictionaries keep their keys sorted, so the
    // order matters as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"attr", "length", "mtime", "name", "piece length", "pieces", "sha1"}));
    std::vector<char> buffer;
    generate_and_load(ct, buffer);
}

TEST(create_torrent, from_torrent_info_keeps_the_info_section)
{
    // At 40000 bytes d/a spans three pieces and so has a piece layer, while the 10 bytes of d/b
    // fit in one and need none. The round trip thus covers both cases.
    create_torrent original({file("d/b", 10), file("d/a", 40000)}, 16384);
    set_all_hashes(original);
    original.add_tracker("http://t", 0);
    original.set_comment("hello");
    std::vector<char> const buffer = original.generate_buf();
    torrent_info const ti{std::span<char const>(buffer)};

    // No hashes are set on the copy: what it needs to generate has to come from the loaded
    // torrent.
    create_torrent const copy(ti);
    std::vector<char> const again = copy.generate_buf();
    // Returns a copy as a string, since the section is just a view into the buffer passed in.
    auto const info_of = [](std::vector<char> const& b) {
        auto const s = bdecode(b).dict_find("info").data_section();
        return std::string(s.begin(), s.end());
    };
    // The bytes have to match exactly, not merely the keys and values, because any difference in
    // the info section would change the info-hash and make it another torrent.
    EXPECT_EQ(info_of(again), info_of(buffer));
    torrent_info const reloaded{std::span<char const>(again)};
    EXPECT_EQ(reloaded.info_hashes(), ti.info_hashes());
    // The comment lies outside the info section, so the comparison above would not notice if it
    // were lost.
    EXPECT_EQ(copy.generate().dict().at("comment").string(), "hello");
}

} // namespace
} // namespace quillon
