// Reading info dictionaries: v1, v2 and hybrid layouts, info-hashes, names, and every refusal.
#include "file_paths.hpp"
#include "support/metadata_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillon {
namespace {

using namespace quillon::test;

// 32 bytes is the length of a SHA-256 digest, which a pieces root must have. The two fillers
// differ, so a root attached to the wrong file shows up in a comparison.
std::string const root_a(32, 'A');
std::string const root_b(32, 'B');

// Parses a section that must be accepted and hands back the result for further checks. The checks
// are EXPECT because the fatal ASSERT macros only compile in functions returning void. Callers
// that care only about acceptance drop the return value.
std::unique_ptr<torrent_info> parse_ok(std::string const& info, decode_limits const& limits = {})
{
    error_code ec;
    auto ti = parse(info, ec, limits);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(ti && ti->is_valid());
    return ti;
}

TEST(parse_info_section, v1_single_file)
{
    // One SHA-1 digest is 20 bytes, and 100 bytes of content at a piece length of 16384 make one
    // piece, so exactly one digest is needed. The bytes all differ, so a shifted or truncated copy
    // would not compare equal.
    std::string const pieces = "0123456789abcdefghij";
    std::string const info =
        dict({{"length", num(100)}, {"name", str("a.txt")}, {"piece length", num(16384)}, {"pieces", str(pieces)}});
    auto const ti = parse_ok(info);
    EXPECT_EQ(ti->name(), "a.txt");
    EXPECT_EQ(paths_of(ti->files()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ti->total_size(), 100);
    EXPECT_EQ(ti->num_pieces(), 1);
    EXPECT_EQ(ti->piece_length(), 16384);
    // The v1 hash is the SHA-1 of the bencoded section exactly as passed in, so the expected value
    // is computed over the same string with OpenSSL.
    EXPECT_EQ(bytes_of(ti->info_hashes().v1), openssl_sha1(info));
    EXPECT_TRUE(ti->info_hashes().v2.is_all_zeros());
    EXPECT_TRUE(ti->v1());
    EXPECT_FALSE(ti->v2());
    // With no v2 hash present, info_hash() gives the v1 hash. The v2 and hybrid tests below show
    // it switching to the shortened v2 hash.
    EXPECT_EQ(ti->info_hash(), ti->info_hashes().v1);
    EXPECT_EQ(bytes_of(ti->hash_for_piece(piece_index_t(0))), pieces);
    std::vector<char> const metadata = ti->metadata();
    EXPECT_EQ(std::string(metadata.begin(), metadata.end()), info);
    EXPECT_EQ(ti->metadata_size(), int(info.size()));
}

TEST(parse_info_section, v1_multi_file_with_pads)
{
    // The sizes put each boundary on a piece edge: 10 + 16374 = 16384, and the second pad fills
    // the next 16384. The last file therefore starts at 32768 and the total is 32773, which needs
    // three pieces and so 60 bytes of hashes.
    std::string const files = list({
        dict({{"length", num(10)}, {"path", list({str("a.txt")})}}),
        dict({{"attr", str("p")}, {"length", num(16374)}, {"path", list({str(".pad"), str("16374")})}}),
        dict({{"length", num(16384)}, {"path", list({str("_____padding_file_7")})}}),
        dict({{"length", num(5)},
              {"mtime", num(1234)},
              {"path", list({str("b"), str("c.txt")})},
              {"sha1", str(std::string(20, 'S'))}}),
    });
    std::string const info = dict(
        {{"files", files}, {"name", str("T")}, {"piece length", num(16384)}, {"pieces", str(std::string(60, 'h'))}});
    auto const ti = parse_ok(info);
    file_storage const& fs = ti->files();
    EXPECT_EQ(paths_of(fs),
              (std::vector<std::string>{"T/a.txt", "T/.pad/16374", "T/_____padding_file_7", "T/b/c.txt"}));
    EXPECT_FALSE(fs.pad_file_at(file_index_t(0)));
    EXPECT_TRUE(fs.pad_file_at(file_index_t(1)));
    // This entry has no "attr" key. It is recognised as a pad by its file name alone, while the
    // one before it is recognised by the "p" attribute.
    EXPECT_TRUE(fs.pad_file_at(file_index_t(2)));
    EXPECT_FALSE(fs.pad_file_at(file_index_t(3)));
    EXPECT_EQ(fs.file_offset(file_index_t(3)), 32768);
    EXPECT_EQ(fs.mtime(file_index_t(3)), 1234);
    EXPECT_EQ(bytes_of(fs.hash(file_index_t(3))), std::string(20, 'S'));
    EXPECT_EQ(ti->total_size(), 32773);
    // Pads count towards the total size but not towards the size on disk: only 10 + 5 bytes
    // remain.
    EXPECT_EQ(ti->size_on_disk(), 15);
    EXPECT_EQ(ti->num_pieces(), 3);
    EXPECT_EQ(ti->name(), "T");
    EXPECT_EQ(bytes_of(ti->info_hashes().v1), openssl_sha1(info));
}

TEST(parse_info_section, v1_pad_without_path_lies_outside_the_torrent)
{
    // Only the pad may go without a path here; the table of mutations below shows an ordinary
    // entry refused for it. The total is 10 + 16374 + 10 = 16394 bytes, just over one piece, hence
    // two hashes.
    std::string const files = list({
        dict({{"length", num(10)}, {"path", list({str("a")})}}),
        dict({{"attr", str("p")}, {"length", num(16374)}}),
        dict({{"length", num(10)}, {"path", list({str("b")})}}),
    });
    auto const ti = parse_ok(dict(
        {{"files", files}, {"name", str("T")}, {"piece length", num(16384)}, {"pieces", str(std::string(40, 'h'))}}));
    // The name is made up from the pad's length, and it lacks the "T/" prefix that the pads with a
    // path of their own receive.
    EXPECT_EQ(ti->files().file_path(file_index_t(1)), ".pad/16374");
    EXPECT_TRUE(ti->files().pad_file_at(file_index_t(1)));
}

TEST(parse_info_section, v2_nested_tree)
{
    // A v2 tree has no pad entries, so the parser inserts them to start each file on a piece
    // boundary: 20000 + 12768 = 32768 and 100 + 32668 = 32768. The last file is padded too, which
    // makes the total 65536, or two whole pieces.
    std::string const tree =
        dict({{"dir", dict({{"x.bin", v2_file(20000, root_a)}})}, {"y.txt", v2_file(100, root_b)}});
    std::string const info =
        dict({{"file tree", tree}, {"meta version", num(2)}, {"name", str("T")}, {"piece length", num(32768)}});
    auto const ti = parse_ok(info);
    file_storage const& fs = ti->files();
    EXPECT_EQ(paths_of(fs), (std::vector<std::string>{"T/dir/x.bin", "T/.pad/12768", "T/y.txt", "T/.pad/32668"}));
    EXPECT_EQ(bytes_of(fs.root(file_index_t(0))), root_a);
    // The second real file has index 2 because the inserted pad takes index 1.
    EXPECT_EQ(bytes_of(fs.root(file_index_t(2))), root_b);
    EXPECT_EQ(ti->total_size(), 65536);
    EXPECT_EQ(ti->size_on_disk(), 20100);
    EXPECT_EQ(ti->num_pieces(), 2);
    EXPECT_TRUE(ti->info_hashes().v1.is_all_zeros());
    EXPECT_EQ(bytes_of(ti->info_hashes().v2), openssl_sha256(info));
    EXPECT_FALSE(ti->v1());
    EXPECT_TRUE(ti->v2());
    // A SHA-256 digest has 32 bytes, so info_hash() returns its first 20 to fit the SHA-1 sized
    // type.
    EXPECT_EQ(bytes_of(ti->info_hash()), openssl_sha256(info).substr(0, 20));
}

TEST(parse_info_section, v2_lone_file_has_no_directory)
{
    // With a single file at the top of the tree, the tree key becomes both path and torrent name,
    // and the "name" entry is not used. Giving the two different values proves which one wins.
    std::string const info = dict({{"file tree", dict({{"only.bin", v2_file(100, root_a)}})},
                                   {"meta version", num(2)},
                                   {"name", str("Other")},
                                   {"piece length", num(16384)}});
    auto const ti = parse_ok(info);
    EXPECT_EQ(ti->files().file_path(file_index_t(0)), "only.bin");
    EXPECT_EQ(ti->name(), "only.bin");
}

// Describes the same two files twice, once as a v1 list and once as a v2 tree. The v1 list must
// spell out the pad between them so that both files get the same offsets as in the tree. A
// v1_second_length other than 100 contradicts the tree.
std::string hybrid_info(bool trailing_v1_pad, std::int64_t v1_second_length = 100)
{
    std::vector<std::string> files = {
        dict({{"length", num(20000)}, {"path", list({str("a")})}}),
        dict({{"attr", str("p")}, {"length", num(12768)}, {"path", list({str(".pad"), str("12768")})}}),
        dict({{"length", num(v1_second_length)}, {"path", list({str("b")})}}),
    };
    if (trailing_v1_pad)
    {
        // 100 + 32668 fills the last piece. Two hashes fit either way: the list adds up to 32868
        // bytes without this pad and 65536 with it, and both round up to two pieces of 32768.
        files.push_back(
            dict({{"attr", str("p")}, {"length", num(32668)}, {"path", list({str(".pad"), str("32668")})}}));
    }
    std::string const tree = dict({{"a", v2_file(20000, root_a)}, {"b", v2_file(100, root_b)}});
    return dict({{"file tree", tree},
                 {"files", list(files)},
                 {"meta version", num(2)},
                 {"name", str("T")},
                 {"piece length", num(32768)},
                 {"pieces", str(std::string(40, 'h'))}});
}

TEST(parse_info_section, hybrid_with_and_without_trailing_v1_pad)
{
    // The v2 layout pads its last file, but a v1 list may stop at the last real byte. Both forms
    // have to be accepted as consistent.
    for (bool const trailing_pad : {false, true})
    {
        SCOPED_TRACE(trailing_pad);
        std::string const info = hybrid_info(trailing_pad);
        auto const ti = parse_ok(info);
        EXPECT_EQ(bytes_of(ti->info_hashes().v1), openssl_sha1(info));
        EXPECT_EQ(bytes_of(ti->info_hashes().v2), openssl_sha256(info));
        // When both hashes exist, info_hash() prefers v2. The sha1_hash built here takes the first
        // 20 bytes at that pointer.
        EXPECT_EQ(ti->info_hash(), sha1_hash(ti->info_hashes().v2.data()));
        EXPECT_EQ(ti->files().file_path(file_index_t(0)), "T/a");
        EXPECT_EQ(ti->files().file_path(file_index_t(2)), "T/b");
        EXPECT_EQ(bytes_of(ti->files().root(file_index_t(2))), root_b);
        EXPECT_EQ(ti->num_pieces(), 2);
    }

    error_code ec;
    // One byte more than the 100 in the tree is enough to refuse the section. The object returned
    // on failure is still there to be queried, but it is not valid.
    auto const ti = parse(hybrid_info(false, 101), ec);
    EXPECT_EQ(ec, errors::torrent_inconsistent_files);
    EXPECT_FALSE(ti->is_valid());
}

TEST(parse_info_section, hybrid_single_file_list_keeps_the_directory)
{
    // Compare the lone v2 file above, which loses its directory. Here the "files" list marks a
    // multi-file torrent, so "T/" stays although there is only one file.
    std::string const info = dict({{"file tree", dict({{"f", v2_file(100, root_a)}})},
                                   {"files", list({dict({{"length", num(100)}, {"path", list({str("f")})}})})},
                                   {"meta version", num(2)},
                                   {"name", str("T")},
                                   {"piece length", num(16384)},
                                   {"pieces", str(std::string(20, 'h'))}});
    auto const ti = parse_ok(info);
    EXPECT_EQ(ti->files().file_path(file_index_t(0)), "T/f");
}

// A valid dictionary of each kind, to be broken one key at a time.
fields v1_fields()
{
    // One 100-byte file needs one piece and so one 20-byte hash. Everything agrees before a test
    // changes it, so an error can be traced to the change.
    return {{"files", list({dict({{"length", num(100)}, {"path", list({str("a")})}})})},
            {"name", str("T")},
            {"piece length", num(16384)},
            {"pieces", str(std::string(20, 'h'))}};
}

fields v2_fields()
{
    // Two files rather than one, because a lone file would drop the directory and the "name"
    // entry. With pads the content takes 2 * 16384 bytes, that is two pieces, which still fits the
    // limit used for the mutations.
    return {{"file tree", dict({{"a", v2_file(100, root_a)}, {"b", v2_file(100, root_b)}})},
            {"meta version", num(2)},
            {"name", str("T")},
            {"piece length", num(16384)}};
}

// In a file tree, a file is a dictionary whose empty key holds its properties. This builds such a
// node for "a" with whatever properties the caller wants to test, well formed or not.
std::string v2_tree_with(std::string const& properties) { return dict({{"a", dict({{"", properties}})}}); }

std::string v1_files_with(std::string const& entry) { return list({entry}); }

TEST(parse_info_section, mutations_fail_with_their_error)
{
    struct row
    {
        char const* what;
        bool v2;
        // Receives a private copy of the v1 or v2 dictionary, chosen by the flag above, and edits
        // it in place.
        std::function<void(fields&)> mutate;
        errors::error_code_enum expected;
    };
    // The v1 limit is probed one byte above the largest length that piece_length_bounds accepts.
    // The v2 lengths fail for different reasons: 16383 is below the minimum, while 24576 and 49152
    // are large enough but not powers of two, the latter even though it is 3 * 16384. Hashes of a
    // wrong size are refused in v2 as well, where "pieces" may be left out.
    row const rows[] = {
        {"meta version 3", false, [](fields& f) { f["meta version"] = num(3); }, errors::torrent_unknown_version},
        {"file tree in v1", false,
         [](fields& f) {
             // Version 1 is a known version, so the error comes from the tree, which needs version
             // 2.
             f["meta version"] = num(1);
             f["file tree"] = dict({{"a", v2_file(100, root_a)}});
         },
         errors::torrent_missing_meta_version},
        {"no file tree", true, [](fields& f) { f.erase("file tree"); }, errors::torrent_missing_file_tree},
        {"no piece length", false, [](fields& f) { f.erase("piece length"); }, errors::torrent_missing_piece_length},
        {"piece length 0", false, [](fields& f) { f["piece length"] = num(0); }, errors::torrent_missing_piece_length},
        {"piece length string", false, [](fields& f) { f["piece length"] = str("16384"); },
         errors::torrent_missing_piece_length},
        {"piece length too big", false, [](fields& f) { f["piece length"] = num(536854529); },
         errors::torrent_missing_piece_length},
        {"v2 piece length 16383", true, [](fields& f) { f["piece length"] = num(16383); },
         errors::torrent_missing_piece_length},
        {"v2 piece length 24576", true, [](fields& f) { f["piece length"] = num(24576); },
         errors::torrent_missing_piece_length},
        {"v2 piece length 49152", true, [](fields& f) { f["piece length"] = num(49152); },
         errors::torrent_missing_piece_length},
        {"no name", false, [](fields& f) { f.erase("name"); }, errors::torrent_missing_name},
        {"name not a string", false, [](fields& f) { f["name"] = num(1); }, errors::torrent_missing_name},
        {"piece length checked before name", false,
         [](fields& f) {
             // Two faults at once: the error reported tells which check runs first.
             f.erase("name");
             f["piece length"] = num(-1);
         },
         errors::torrent_missing_piece_length},
        {"path element not a string", false,
         [](fields& f) {
             f["files"] = v1_files_with(dict({{"length", num(1)}, {"path", list({num(1)})}}));
         },
         errors::torrent_invalid_name},
        {"empty path", false,
         [](fields& f) {
             // An empty list is reported just like an absent "path" key, as the next row shows.
             f["files"] = v1_files_with(dict({{"length", num(1)}, {"path", list({})}}));
         },
         errors::torrent_missing_name},
        {"no path", false,
         [](fields& f) {
             f["files"] = v1_files_with(dict({{"length", num(1)}}));
         },
         errors::torrent_missing_name},
        {"negative length", false,
         [](fields& f) {
             f["files"] = v1_files_with(dict({{"length", num(-1)}, {"path", list({str("a")})}}));
         },
         errors::torrent_invalid_length},
        {"length above the file limit", false,
         [](fields& f) {
             // The value is 2^44 - 16384. It would also break the piece limit of 2, so the
             // expected error shows that a file's length is checked before pieces are counted.
             f["files"] = v1_files_with(dict({{"length", num(0xFFFFFFFC000)}, {"path", list({str("a")})}}));
         },
         errors::torrent_invalid_length},
        {"no length", false,
         [](fields& f) {
             f["files"] = v1_files_with(dict({{"path", list({str("a")})}}));
         },
         errors::torrent_invalid_length},
        {"file entry not a dictionary", false, [](fields& f) { f["files"] = v1_files_with(str("a")); },
         errors::torrent_file_parse_failed},
        {"no files", false, [](fields& f) { f["files"] = list({}); }, errors::no_files_in_torrent},
        {"total size 0", false,
         [](fields& f) {
             // The total is what must not be 0; the symlinks test below accepts an empty file next
             // to one with content. "pieces" is emptied to match zero pieces, so the hash count is
             // not at fault.
             f["files"] = v1_files_with(dict({{"length", num(0)}, {"path", list({str("a")})}}));
             f["pieces"] = str("");
         },
         errors::torrent_invalid_length},
        {"no pieces", false, [](fields& f) { f.erase("pieces"); }, errors::torrent_missing_pieces},
        {"pieces one byte short", false, [](fields& f) { f["pieces"] = str(std::string(19, 'h')); },
         errors::torrent_invalid_hashes},
        {"v2 pieces of the wrong size", true, [](fields& f) { f["pieces"] = str(std::string(19, 'h')); },
         errors::torrent_invalid_hashes},
        {"tree value not a dictionary", true,
         [](fields& f) {
             f["file tree"] = dict({{"a", num(1)}});
         },
         errors::torrent_file_parse_failed},
        {"empty tree key", true,
         [](fields& f) {
             // An empty key marks the node holding it as a file, and the root of the tree cannot
             // be one.
             f["file tree"] = dict({{"", v2_file(100, root_a)}});
         },
         errors::torrent_file_parse_failed},
        {"v2 pad attribute", true,
         [](fields& f) {
             // Length and root are both good, leaving the attribute as the only fault. Pads in v2
             // follow from the layout and may not be listed.
             f["file tree"] =
                 v2_tree_with(dict({{"attr", str("p")}, {"length", num(100)}, {"pieces root", str(root_a)}}));
         },
         errors::torrent_invalid_pad_file},
        {"v2 no pieces root", true,
         [](fields& f) {
             f["file tree"] = v2_tree_with(dict({{"length", num(100)}}));
         },
         errors::torrent_missing_pieces_root},
        {"v2 zero pieces root", true,
         [](fields& f) {
             // The length of 32 bytes is right here, yet a root of zeros is treated as if it were
             // absent. The next row has one byte too few and gets the same error.
             f["file tree"] = v2_tree_with(dict({{"length", num(100)}, {"pieces root", str(std::string(32, '\0'))}}));
         },
         errors::torrent_missing_pieces_root},
        {"v2 short pieces root", true,
         [](fields& f) {
             f["file tree"] = v2_tree_with(dict({{"length", num(100)}, {"pieces root", str(std::string(31, 'r'))}}));
         },
         errors::torrent_missing_pieces_root},
        {"v2 bad length", true,
         [](fields& f) {
             f["file tree"] = v2_tree_with(dict({{"length", num(-5)}, {"pieces root", str(root_a)}}));
         },
         errors::torrent_invalid_length},
        {"v2 properties not a dictionary", true, [](fields& f) { f["file tree"] = v2_tree_with(num(1)); },
         errors::torrent_file_parse_failed},
        {"too many pieces for the limit", false,
         [](fields& f) {
             // Three full pieces against a limit of two. The 60 bytes of hashes match three
             // pieces, so the count itself is what gets refused.
             f["files"] = v1_files_with(dict({{"length", num(16384 * 3)}, {"path", list({str("a")})}}));
             f["pieces"] = str(std::string(60, 'h'));
         },
         errors::too_many_pieces_in_torrent},
        {"hybrid sizes differ", true,
         [](fields& f) {
             // Adding these two keys turns the v2 dictionary into a hybrid. The list gives "b" 99
             // bytes where the tree says 100. One hash suits the list, since 100 + 99 bytes fit in
             // one piece.
             f["files"] = list({dict({{"length", num(100)}, {"path", list({str("a")})}}),
                                dict({{"length", num(99)}, {"path", list({str("b")})}})});
             f["pieces"] = str(std::string(20, 'h'));
         },
         errors::torrent_inconsistent_files},
    };
    // Two is the smallest limit that leaves both base dictionaries acceptable, as the v2 one
    // already fills two pieces.
    decode_limits limits;
    limits.max_pieces = 2;
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.what);
        // Built afresh for each row, so that no mutation carries over into the next.
        fields f = r.v2 ? v2_fields() : v1_fields();
        r.mutate(f);
        error_code ec;
        auto const ti = parse(dict(f), ec, limits);
        // Fatal, since the pointer is dereferenced below. A failure here ends the whole test, and
        // the remaining rows do not run.
        ASSERT_TRUE(ti);
        EXPECT_EQ(ec, errors::make_error_code(r.expected));
        EXPECT_FALSE(ti->is_valid());
        // A row may fail after some entries have been read; the refused object must not expose any
        // of them.
        EXPECT_EQ(ti->num_files(), 0);
    }
}

TEST(parse_info_section, error_texts)
{
    // Pins number, text and category together, so renumbering or rewording an error makes this
    // test fail.
    struct row
    {
        fields f;
        int number;
        char const* text;
    };
    fields no_pieces = v1_fields();
    no_pieces.erase("pieces");
    fields v3 = v1_fields();
    v3["meta version"] = num(3);
    fields short_pieces = v1_fields();
    short_pieces["pieces"] = str("x");
    row const rows[] = {
        {no_pieces, 11, "invalid or missing 'pieces' entry in torrent file"},
        {v3, 210, "the torrent file has an unknown meta version"},
        {short_pieces, 12, "incorrect number of piece hashes in torrent file"},
    };
    for (auto const& r : rows)
    {
        error_code ec;
        parse(dict(r.f), ec);
        EXPECT_EQ(ec.value(), r.number);
        EXPECT_EQ(ec.message(), r.text);
        EXPECT_EQ(ec.category(), quillon_category());
    }

    error_code ec;
    // Decoding succeeds, because a lone integer is valid bencoding. The assertion after it makes
    // sure that the error checked later comes from the torrent_info constructor.
    bdecode_node const not_a_dict = bdecode(std::string_view("i1e"), ec);
    ASSERT_FALSE(ec);
    torrent_info const ti(not_a_dict, ec);
    EXPECT_EQ(ec.value(), 5);
    EXPECT_EQ(ec.message(), "'info' entry is not a dictionary");
    EXPECT_FALSE(ti.is_valid());
}

TEST(parse_info_section, piece_length_bounds)
{
    // This is 32767 * 16384. It is not a power of two, which v1 permits and v2 does not. The
    // mutation table refuses the next higher number.
    std::int64_t const largest = 536854528;
    fields f = v1_fields();
    f["piece length"] = num(largest);
    EXPECT_EQ(parse_ok(dict(f))->piece_length(), largest);

    // The smallest v2 piece length and the next power of two; 24576, halfway between them, is
    // refused in the table above.
    for (std::int64_t const length : {16384, 32768})
    {
        fields g = v2_fields();
        g["piece length"] = num(length);
        EXPECT_EQ(parse_ok(dict(g))->piece_length(), length);
    }
}

TEST(parse_info_section, non_canonical_section_fails_only_with_meta_version)
{
    // "name" before "files": keys out of order.
    std::string const body = "4:name1:T5:filesl" + dict({{"length", num(100)}, {"path", list({str("a")})}})
                             + "e12:piece lengthi16384e6:pieces" + str(std::string(20, 'h'));
    // Misplaced keys alone are tolerated in a section without a meta version.
    parse_ok("d" + body + "e");

    error_code ec;
    // The appended text is the key "meta version" with value 1 and the closing "e". Its presence
    // is enough to demand canonical encoding, even though version 1 has the same layout as before.
    parse("d" + body + "12:meta versioni1ee", ec);
    EXPECT_EQ(ec, errors::invalid_bencoding);

    // Canonical with meta version 1 is fine.
    fields f = v1_fields();
    f["meta version"] = num(1);
    parse_ok(dict(f));
}

TEST(parse_info_section, v2_only_needs_no_pieces)
{
    auto const ti = parse_ok(dict(v2_fields()));
    // Two files from the tree plus the pad inserted after each.
    EXPECT_EQ(ti->num_files(), 4);
}

TEST(parse_info_section, path_depth_limit)
{
    // Here the limit of 100 applies to the elements of "path", the file's own name included. The
    // torrent name in front does not count.
    auto v1_with_depth = [](int depth) {
        std::vector<std::string> elements(std::size_t(depth), str("d"));
        fields f = v1_fields();
        f["files"] = v1_files_with(dict({{"length", num(100)}, {"path", list(elements)}}));
        return dict(f);
    };
    parse_ok(v1_with_depth(100));
    error_code ec;
    parse(v1_with_depth(101), ec);
    EXPECT_EQ(ec, errors::torrent_directory_too_deep);

    auto v2_with_depth = [](int directories) {
        std::string node = v2_file(100, root_a);
        // Each turn wraps the node in one more directory, working from the file outwards. The tree
        // below adds the outermost key, so 100 turns give 100 directories and a path of 101
        // elements. In v2 the limit thus counts directories above the file, unlike in v1.
        for (int i = 0; i < directories; ++i) node = dict({{"d", node}});
        // The file lies `directories` deep; a second top-level entry keeps the tree's directory.
        fields f = v2_fields();
        f["file tree"] = dict({{"d", node}, {"e", v2_file(100, root_b)}});
        return dict(f);
    };
    parse_ok(v2_with_depth(100));
    // The next failure has the same expected code, so a value left over from the last one would
    // let the check pass by itself.
    ec.clear();
    parse(v2_with_depth(101), ec);
    EXPECT_EQ(ec, errors::torrent_directory_too_deep);

    fields link = v1_fields();
    // The link's own path has one element. Its target is held to the same limit of 100.
    std::vector<std::string> const target(101, str("t"));
    link["files"] = list({dict({{"length", num(100)}, {"path", list({str("a")})}}),
                          dict({{"attr", str("l")}, {"path", list({str("l")})}, {"symlink path", list(target)}})});
    ec.clear();
    parse(dict(link), ec);
    EXPECT_EQ(ec, errors::torrent_directory_too_deep);
}

TEST(parse_info_section, names_are_sanitised)
{
    auto multi_named = [](std::string const& name) {
        fields f = v1_fields();
        f["name"] = str(name);
        return dict(f);
    };
    // These would name a directory relative to the download location. The name becomes the
    // hexadecimal SHA-1 of the section instead.
    for (char const* dots : {".", ".."})
    {
        std::string const info = multi_named(dots);
        EXPECT_EQ(parse_ok(info)->name(), hex(openssl_sha1(info)));
    }
    // Unlike "." and "..", names with nothing left after trimming dots and spaces become a single
    // underscore.
    for (char const* blank : {"...", "   ", ""}) EXPECT_EQ(parse_ok(multi_named(blank))->name(), "_");
    // The three escaped bytes are U+202E, the right-to-left override, which is dropped without a
    // replacement. The literal is split because "b" is a hexadecimal digit and would otherwise be
    // read as part of the last escape.
    EXPECT_EQ(parse_ok(multi_named("a\xe2\x80\xae"
                                   "b"))
                  ->name(),
              "ab");

    // name.utf-8 wins over name.
    fields both = v1_fields();
    both["name.utf-8"] = str("U");
    EXPECT_EQ(parse_ok(dict(both))->name(), "U");

    // Built by hand because v1_fields() has a "files" list. In a single-file torrent the name is
    // itself the file path, so it goes through the same clean-up: "?" turns into an underscore.
    std::string const single = dict({{"length", num(100)},
                                     {"name", str("con?.txt")},
                                     {"piece length", num(16384)},
                                     {"pieces", str(std::string(20, 'h'))}});
    EXPECT_EQ(parse_ok(single)->files().file_path(file_index_t(0)), "con_.txt");

    fields elements = v1_fields();
    // Each element is cleaned separately: ".." becomes "_", "a." loses its trailing dot, and the
    // backslash in the third is removed, joining "x" and "y". None of them can add or climb a
    // directory level.
    elements["files"] = list({dict({{"length", num(100)}, {"path", list({str(".."), str("a."), str("x\\y")})}})});
    EXPECT_EQ(parse_ok(dict(elements))->files().file_path(file_index_t(0)), "T/_/a/xy");

    // path.utf-8 wins over path, even when empty of use.
    fields utf8_path = v1_fields();
    utf8_path["files"] =
        list({dict({{"length", num(100)}, {"path", list({str("p")})}, {"path.utf-8", list({str("u")})}})});
    EXPECT_EQ(parse_ok(dict(utf8_path))->files().file_path(file_index_t(0)), "T/u");
}

TEST(parse_info_section, unnamed_v2_torrent_is_named_by_the_sha1_of_its_section)
{
    fields f = v2_fields();
    // Forces the fallback name. It uses SHA-1 although this torrent has only a v2 hash, and the v1
    // hash still has to stay zero.
    f["name"] = str(".");
    std::string const info = dict(f);
    auto const ti = parse_ok(info);
    EXPECT_TRUE(ti->info_hashes().v1.is_all_zeros());
    EXPECT_EQ(ti->name(), hex(openssl_sha1(info)));
}

TEST(parse_info_section, symlinks)
{
    fields f = v1_fields();
    f["files"] = list({
        dict({{"length", num(100)}, {"path", list({str("a")})}}),
        // Dot elements of a target are skipped; a link's length is 0 whatever it says.
        dict({{"attr", str("l")},
              {"length", num(7)},
              {"path", list({str("link")})},
              {"symlink path", list({str(".."), str("."), str("a")})}}),
        // A link without a target is a plain empty file.
        dict({{"attr", str("l")}, {"path", list({str("empty")})}}),
    });
    auto const ti = parse_ok(dict(f));
    file_storage const& fs = ti->files();
    EXPECT_TRUE(fs.file_flags(file_index_t(1)) & file_storage::flag_symlink);
    EXPECT_EQ(fs.file_size(file_index_t(1)), 0);
    // Only "a" is left of the target, and it is stored with the torrent name in front, in the same
    // form as a file path.
    EXPECT_EQ(fs.symlink(file_index_t(1)), "T/a");
    EXPECT_FALSE(fs.file_flags(file_index_t(2)) & file_storage::flag_symlink);
    // This entry has no "length" key. An ordinary file would be refused for that, but the "l"
    // attribute makes the size 0 even when no link results.
    EXPECT_EQ(fs.file_size(file_index_t(2)), 0);

    error_code ec;
    fields bad = v1_fields();
    // A target element that is not a string gives the same error as a bad path element.
    bad["files"] = list({dict({{"length", num(100)}, {"path", list({str("a")})}}),
                         dict({{"attr", str("l")}, {"path", list({str("l")})}, {"symlink path", list({num(1)})}})});
    parse(dict(bad), ec);
    EXPECT_EQ(ec, errors::torrent_invalid_name);
}

TEST(parse_info_section, optional_keys)
{
    fields f = v1_fields();
    // Only the middle entry is a 20-byte string. The short one and the integer are skipped and do
    // not make the section fail.
    f["similar"] = list({str(std::string(19, 's')), str(std::string(20, 't')), num(5)});
    // The integer is dropped but the empty string is kept, as the expected list below shows.
    f["collections"] = list({str("c1"), num(3), str("")});
    // The flag is set by an integer other than 1 as well. The string "1" further down does not set
    // it.
    f["private"] = num(2);
    f["ssl-cert"] = str("CERT");
    auto const ti = parse_ok(dict(f));
    EXPECT_EQ(ti->similar_torrents(), std::vector<sha1_hash>{sha1_hash(std::string(20, 't').data())});
    EXPECT_EQ(ti->collections(), (std::vector<std::string>{"c1", ""}));
    EXPECT_TRUE(ti->priv());
    EXPECT_EQ(ti->ssl_cert(), "CERT");

    fields g = v1_fields();
    g["private"] = str("1");
    auto const plain = parse_ok(dict(g));
    EXPECT_FALSE(plain->priv());
    EXPECT_TRUE(plain->ssl_cert().empty());
    EXPECT_TRUE(plain->similar_torrents().empty());
}

TEST(parse_info_section, names_outlive_the_decoded_buffer)
{
    fields f = v1_fields();
    // One name is kept as it stands and the other is altered by the clean-up, so both ways of
    // storing a name are covered.
    f["files"] = list({dict({{"length", num(50)}, {"path", list({str("plain")})}}),
                       dict({{"length", num(50)}, {"path", list({str("odd?")})}})});
    auto info = std::make_unique<std::string>(dict(f));
    auto const ti = parse_ok(*info);
    // The bytes are overwritten before they are freed. A name still referring to this buffer could
    // otherwise look right by luck, because freed memory often keeps its old content.
    std::fill(info->begin(), info->end(), 'x');
    info.reset();
    EXPECT_EQ(ti->files().file_name(file_index_t(0)), "plain");
    EXPECT_EQ(ti->files().file_name(file_index_t(1)), "odd_");
}

} // namespace
} // namespace quillon
