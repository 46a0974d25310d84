// The start-up checks: cached stats, resume data against the files, links, empty and oversized files.
#include "quillon/aux/storage_checks.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::file_index_t;
using quillon::operation_t;
using quillon::piece_index_t;
using quillon::storage_error;
using quillon::test::write_file;

namespace {

// The table below expects this one code both for a file of the wrong size and for a missing one;
// the operation tells them apart, check_resume against file_stat.
quillon::error_code mismatching() { return quillon::errors::make_error_code(quillon::errors::mismatching_file_size); }

// Files t/a (10 bytes), t/b (20), t/c (30) in 16-byte pieces: a in piece 0, b in 0-1, c in 1-3.
struct checks_fixture
{
    checks_fixture()
    {
        fs.set_piece_length(16);
        fs.add_file("t/a", 10);
        fs.add_file("t/b", 20);
        fs.add_file("t/c", 30);
        // The files total 60 bytes, which at 16 per piece round up to 4 pieces, the last holding
        // 12 bytes.
        fs.set_num_pieces(4);
        save = folder.path();
        // No file is written here, so a test starts with a, b and c missing and adds what it
        // needs.
        std::filesystem::create_directories(folder / "t");
    }
    // The index becomes a letter, 0 giving t/a and 2 giving t/c. That matches the file list for 0
    // to 2 only, since tests give files added later other names.
    void write(int i, std::size_t size)
    {
        write_file(folder / ("t/" + std::string(1, static_cast<char>('a' + i))), std::string(size, 'x'));
    }
    void write_all()
    {
        write(0, 10);
        write(1, 20);
        write(2, 30);
    }
    // Built anew on each call, so files that a test has added to fs by then are included.
    aux::filenames files() const { return aux::filenames(fs, renamed); }
    // The cache and the error live in the fixture and carry over from call to call. A test that
    // changes files behind the cache must clear it or start a new fixture.
    bool verify(quillon::add_torrent_params const& rd, std::vector<std::string> const& links = {})
    {
        return aux::verify_resume_data(rd, links, files(), prio, cache, save, se);
    }
    // Each listed piece must be below bits, the length of the bitfield.
    static quillon::add_torrent_params having(std::vector<int> const& pieces, int bits = 4)
    {
        quillon::add_torrent_params rd;
        // Flags are emptied so that seed mode is on only where a row sets it.
        rd.flags = {};
        rd.have_pieces.resize(bits, false);
        for (int p : pieces) rd.have_pieces.set_bit(piece_index_t(p));
        return rd;
    }

    quillon::test::temp_folder folder;
    std::string save;
    quillon::file_storage fs;
    quillon::renamed_files renamed;
    std::vector<quillon::download_priority_t> prio;
    aux::stat_cache cache;
    storage_error se;
};

} // namespace

TEST(storage_checks, resume_data_against_the_files)
{
    struct row
    {
        char const* what;
        std::vector<int> have;
        std::vector<std::size_t> sizes; // 0: missing
        bool seed_mode;
        bool result;
        quillon::error_code ec;
        // File and operation are compared only in rows that expect an error; the -1 and unknown in
        // passing rows are fillers.
        int file;
        operation_t op;
    };
    // File c spans bytes 30 to 59. Piece 3 starts at byte 48 and lies wholly in c, so a and b may
    // be absent. Piece 1 covers bytes 16 to 31, the end of b and the first two bytes of c, so
    // having it requires c as well, even with b complete.
    std::vector<row> const rows{
        {"seed, all there", {0, 1, 2, 3}, {10, 20, 30}, false, true, {}, -1, operation_t::unknown},
        {"seed, last file a byte short",
         {0, 1, 2, 3},
         {10, 20, 29},
         false,
         false,
         mismatching(),
         2,
         operation_t::check_resume},
        {"seed, file missing", {0, 1, 2, 3}, {10, 0, 30}, false, false, mismatching(), 1, operation_t::file_stat},
        {"seed mode flag", {}, {10, 20, 30}, true, true, {}, -1, operation_t::unknown},
        {"only piece 3: only c must exist", {3}, {0, 0, 30}, false, true, {}, -1, operation_t::unknown},
        {"piece 1 without c", {1}, {0, 20, 0}, false, false, mismatching(), 2, operation_t::file_stat},
        {"nothing", {}, {0, 0, 0}, false, true, {}, -1, operation_t::unknown},
    };
    for (auto const& r : rows)
    {
        // A new fixture per row keeps files and cached sizes of one row out of the next.
        checks_fixture f;
        for (int i = 0; i < 3; ++i)
        {
            if (r.sizes[static_cast<std::size_t>(i)] > 0) f.write(i, r.sizes[static_cast<std::size_t>(i)]);
        }
        auto rd = checks_fixture::having(r.have);
        if (r.seed_mode) rd.flags = quillon::torrent_flags::seed_mode;
        EXPECT_EQ(f.verify(rd), r.result) << r.what;
        EXPECT_EQ(f.se.ec, r.ec) << r.what;
        if (r.ec)
        {
            EXPECT_EQ(f.se.file(), file_index_t(r.file)) << r.what;
            EXPECT_EQ(f.se.operation, r.op) << r.what;
        }
    }
}

// The result false covers two outcomes, told apart by the error: with none set the links were made
// and the files need hashing, with one set a link failed.
TEST(storage_checks, links_are_made_then_hashed)
{
    checks_fixture f;
    f.fs.add_file("t/sub/d", 5);
    write_file(f.folder / "other", "12345");
    write_file(f.folder / "t/c", "already here");
    // Entries go by file index, and an empty string means no link: a and b get none, while t/c and
    // t/sub/d share one source.
    std::vector<std::string> links{"", "", f.folder / "other", f.folder / "other"};
    quillon::error_code ec;
    // A cached "missing" must be forgotten once the link exists.
    f.cache.get_filesize(file_index_t(3), f.files(), f.save, ec);
    // Links made (one under a new directory, one onto a file already there): hash, no error.
    EXPECT_FALSE(f.verify(checks_fixture::having({}, 5), links));
    EXPECT_FALSE(f.se);
    EXPECT_EQ(quillon::test::read_file(f.folder / "t/sub/d"), "12345");
    // The file that was already there keeps its own content instead of being replaced by the
    // link's source.
    EXPECT_EQ(quillon::test::read_file(f.folder / "t/c"), "already here");
    ec.clear();
    EXPECT_EQ(f.cache.get_filesize(file_index_t(3), f.files(), f.save, ec), 5);

    // A link whose target is missing fails with the file and the operation.
    checks_fixture g;
    std::vector<std::string> bad{g.folder / "nowhere"};
    EXPECT_FALSE(g.verify(checks_fixture::having({}), bad));
    EXPECT_EQ(g.se.file(), file_index_t(0));
    // Either step of making a link may be the one reported, creating the parent directory or the
    // link itself.
    EXPECT_TRUE(g.se.operation == operation_t::file_hard_link || g.se.operation == operation_t::mkdir);
}

TEST(storage_checks, initialize_creates_empty_files_and_reports_oversized_ones)
{
    checks_fixture f;
    // These become files 3 and 4, hence the five priorities below.
    f.fs.add_file("t/empty", 0);
    f.fs.add_file("t/unwanted_empty", 0);
    f.prio.assign(5, quillon::default_priority);
    f.prio[4] = quillon::dont_download;
    f.write(0, 15);
    std::vector<int> created;
    std::vector<std::pair<int, std::int64_t>> oversized;
    // The first callback gets the empty files to create, the second gets files larger than
    // expected with their size on disk. File 3 is created, while file 4 is skipped for its
    // dont_download priority. The missing b and c cause neither a callback nor an error.
    aux::initialize_storage(
        f.files(), f.save, f.cache, f.prio,
        [&](file_index_t i, storage_error&) { created.push_back(static_cast<int>(i)); },
        [&](file_index_t i, std::int64_t size) { oversized.emplace_back(static_cast<int>(i), size); }, f.se);
    EXPECT_FALSE(f.se);
    EXPECT_EQ(created, std::vector<int>{3});
    EXPECT_EQ(oversized, (std::vector<std::pair<int, std::int64_t>>{{0, 15}}));
    // An oversized file is reported but not cut: it keeps its 15 bytes, not the 10 it should have.
    EXPECT_EQ(quillon::test::read_file(f.folder / "t/a").size(), 15u);
}

TEST(storage_checks, any_file_and_checked_sizes)
{
    checks_fixture f;
    EXPECT_FALSE(aux::has_any_file(f.files(), f.save, f.cache, f.se));
    EXPECT_FALSE(f.se);
    // An empty file where 20 bytes belong does not count as present.
    f.write(1, 0);
    // Without this the answer cached by the call above would hide the file just written.
    f.cache.clear();
    EXPECT_FALSE(aux::has_any_file(f.files(), f.save, f.cache, f.se));
    // Three bytes of the expected 30 are enough, as the size need not match.
    f.write(2, 3);
    f.cache.clear();
    EXPECT_TRUE(aux::has_any_file(f.files(), f.save, f.cache, f.se));

    // A missing file yields -1 here, and the error names the file and the stat, as in the resume
    // rows.
    EXPECT_EQ(aux::checked_file_size(f.cache, file_index_t(0), f.files(), f.save, f.se), -1);
    EXPECT_EQ(f.se.ec, mismatching());
    EXPECT_EQ(f.se.file(), file_index_t(0));
    EXPECT_EQ(f.se.operation, operation_t::file_stat);
}
