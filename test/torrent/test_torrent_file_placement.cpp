// Where a torrent's files land: files whose names collide once loaded are renamed, and every back end
// writes and reads each file at the renamed path; a file that cannot be placed is a file error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/hasher.hpp"
#include "quillon/load_torrent.hpp"
#include "quillon/session.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/alert_helpers.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

// This is also the size of a v2 block, so each v2 piece hash covers a single block. A file of
// 20000 bytes takes two: 16384 bytes and the remaining 3616.
constexpr int placement_piece_size = 16 * 1024;

struct named_file
{
    // "--" stands for a ".." path element, which the creator would not take.
    std::string path;
    std::int64_t size;
};

// Chooses the creator's flag and, in make_placement_torrent, which hashes are set: v1 over the
// joined stream, v2 for each file, hybrid both.
enum class metadata_kind
{
    v1,
    v2,
    hybrid
};

// A .torrent over files of random bytes, in the creator's order, with every hash set.
struct placement_torrent
{
    // The bencoded torrent after its "--" elements have been turned into "..", ready for
    // load_torrent_buffer.
    std::vector<char> buffer;
    // The bytes of each file of the layout, by index; pad files hold zeros.
    std::vector<std::string> contents;
    // Every piece's bytes in turn, as add_piece takes them.
    std::vector<std::string> pieces;
};

create_flags_t creator_flags(metadata_kind kind)
{
    switch (kind)
    {
    case metadata_kind::v1: return create_flags::v1_only;
    case metadata_kind::v2: return create_flags::v2_only;
    // Hybrid has no flag of its own; it leaves the switch and gets the empty set, which restricts
    // the creator to neither format.
    case metadata_kind::hybrid: break;
    }
    return {};
}

// Fills each file with random bytes, hashes them as the kind asks, generates the torrent and then
// patches its path elements in place.
placement_torrent make_placement_torrent(std::vector<named_file> const& files, metadata_kind kind)
{
    std::vector<create_file_entry> entries;
    for (auto const& f : files) entries.emplace_back(f.path, f.size, file_flags_t{}, 0, "");
    create_torrent ct(std::move(entries), placement_piece_size, creator_flags(kind));
    // The creator's layout is used from here on, not `files`: it may hold pad files the caller did
    // not list, and both contents and hashes go by its indices.
    file_storage const& layout = ct.files();

    placement_torrent t;
    // The seed is fixed, so every run makes the same bytes and a failure can be repeated.
    std::mt19937 random(7);
    std::string stream;
    for (auto const i : layout.file_range())
    {
        // Starts as zeros, which is what a pad file keeps; only the other files are overwritten
        // with random bytes.
        std::string content(std::size_t(layout.file_size(i)), '\0');
        if (!layout.pad_file_at(i))
            for (char& c : content) c = char(random());
        if (kind != metadata_kind::v1 && !layout.pad_file_at(i))
        {
            // One block a piece: a piece's hash is its block's.
            for (std::size_t offset = 0; offset < content.size(); offset += placement_piece_size)
            {
                auto const block = std::string_view(content).substr(offset, placement_piece_size);
                // The piece index counts from the start of the file, not of the torrent. For 20000
                // bytes the offsets 0 and 16384 give pieces 0 and 1, and the second hash covers
                // just the 3616 bytes left, without padding.
                ct.set_v2_piece_hash(i, piece_index_t(int(offset / placement_piece_size)), hasher256(block).final());
            }
        }
        stream += content;
        t.contents.push_back(std::move(content));
    }
    // Here pieces run across file borders, as v1 hashes them. Files of 20000 and 5000 bytes
    // without padding make 25000, so two pieces of 16384 and 8616.
    for (std::size_t offset = 0; offset < stream.size(); offset += placement_piece_size)
    {
        t.pieces.push_back(stream.substr(offset, placement_piece_size));
        // The pieces are collected for every kind, since their number is used even when no v1 hash
        // is stored.
        if (kind != metadata_kind::v2)
            ct.set_hash(piece_index_t(int(t.pieces.size()) - 1), hasher(t.pieces.back()).final());
    }
    t.buffer = ct.generate_buf();
    // In bencoding a string follows its length, so this matches a string that starts with the two
    // dashes. The replacement is just as long, which keeps the "2:" prefix right.
    std::string_view const stand_in = "2:--";
    // The next search starts at the spot just patched, which no longer matches, so the loop moves
    // on until nothing is left.
    for (auto it = std::search(t.buffer.begin(), t.buffer.end(), stand_in.begin(), stand_in.end());
         it != t.buffer.end(); it = std::search(it, t.buffer.end(), stand_in.begin(), stand_in.end()))
    {
        it[2] = '.';
        it[3] = '.';
    }
    return t;
}

// The alerts of one torrent, `watched`, as the tests count them.
struct placement_log
{
    // Has to be set before the first pop, because alerts about other torrents are thrown away for
    // good.
    torrent_handle watched;
    // The counts only grow and are not reset between waits. To wait for a second event of a kind,
    // compare with the count seen before it.
    int checked = 0;
    int finished = 0;
    int flushed = 0;
    int hash_failures = 0;
    int renamed = 0;
    int prioritized = 0;
    // Failed renames, file errors and torrent errors end up here as text, so that a wait can stop
    // on them and the check after it shows what went wrong.
    std::vector<std::string> errors;

    // Empties the whole session queue and keeps what concerns `watched`. Two logs used in turn on
    // one session would therefore take each other's alerts.
    void pop(session& s)
    {
        std::vector<alert*> all;
        s.pop_alerts(&all);
        std::vector<alert*> alerts;
        for (alert* a : all)
        {
            auto const* about = dynamic_cast<torrent_alert const*>(a);
            // The cast gives null for alerts that belong to no torrent, and those are skipped as
            // well.
            if (about != nullptr && about->handle == watched) alerts.push_back(a);
        }
        checked += int(test::alerts_of<torrent_checked_alert>(alerts).size());
        finished += int(test::alerts_of<torrent_finished_alert>(alerts).size());
        flushed += int(test::alerts_of<cache_flushed_alert>(alerts).size());
        hash_failures += int(test::alerts_of<hash_failed_alert>(alerts).size());
        renamed += int(test::alerts_of<file_renamed_alert>(alerts).size());
        prioritized += int(test::alerts_of<file_prio_alert>(alerts).size());
        // The text is copied out at once, so it does not depend on how long the alert itself
        // lives.
        for (auto const* a : test::alerts_of<file_rename_failed_alert>(alerts)) errors.push_back(a->message());
        for (auto const* a : test::alerts_of<file_error_alert>(alerts)) errors.push_back(a->message());
        for (auto const* a : test::alerts_of<torrent_error_alert>(alerts)) errors.push_back(a->message());
    }

    // Pops alerts until the condition holds and returns false after 60 seconds. The condition is
    // tested first, so one that is already met returns without popping anything.
    template <typename Done>
    bool wait(session& s, Done done)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Waits at most 100 ms at a time, so the deadline is looked at again even when no
            // alert comes.
            s.wait_for_alert(std::chrono::milliseconds(100));
            pop(s);
        }
        return true;
    }
};

// The sessions of these tests differ only in their disk back end; the settings are the same quiet
// ones throughout.
session placement_session(disk_io_constructor_type const& disk)
{
    session_params params(test::quiet_settings_without_logs(), {});
    params.disk_io_constructor = disk;
    return session(std::move(params));
}

// Adds the torrent with no files on disk and hands it every piece.
torrent_handle add_every_piece(session& s, placement_log& log, placement_torrent const& t, std::string const& save)
{
    add_torrent_params params = load_torrent_buffer(t.buffer);
    params.save_path = save;
    torrent_handle const h = s.add_torrent(std::move(params));
    log.watched = h;
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function returning
    // void. Pieces are handed over only once the first check has been reported.
    EXPECT_TRUE(log.wait(s, [&] { return log.checked > 0; }));
    for (std::size_t p = 0; p < t.pieces.size(); ++p) h.add_piece(piece_index_t(int(p)), t.pieces[p]);
    return h;
}

struct disk_back_end
{
    char const* name;
    disk_io_constructor_type constructor;
};

class file_placement : public ::testing::TestWithParam<disk_back_end>
{};

// For each shape and metadata kind, a seeder has to find its data at the renamed paths, and a
// downloader has to fetch it, write it to those paths and read it back.
TEST_P(file_placement, colliding_names_keep_their_bytes_at_the_renamed_paths)
{
    struct shape
    {
        char const* name;
        std::vector<named_file> files;
        // The v2 file tree cannot hold a file and a folder of one name: there they differ in case.
        std::vector<named_file> tree_files;
    };
    // An empty second list means the first one serves every kind. In the last shape "dup/--"
    // becomes "dup/.." in the buffer, which loads as "dup/_" and so meets the folder of that name.
    shape const shapes[] = {
        {"folder, then a file of its name",
         {{"dup/a/b.bin", 20000}, {"dup/a", 5000}},
         {{"dup/A/b.bin", 20000}, {"dup/a", 5000}}},
        {"file, then a folder of its name",
         {{"dup/a", 5000}, {"dup/a/b.bin", 20000}},
         {{"dup/A", 5000}, {"dup/a/b.bin", 20000}}},
        {"names equal but for case", {{"dup/x.bin", 20000}, {"dup/X.bin", 5000}}, {}},
        {"\"..\" made \"_\" next to a \"_\" folder", {{"dup/_/y.bin", 20000}, {"dup/--", 5000}}, {}},
    };
    // Each case's torrents come and go in these two sessions.
    session seeder = placement_session(GetParam().constructor);
    session downloader = placement_session(GetParam().constructor);
    for (auto const& sh : shapes)
    {
        for (auto const kind : {metadata_kind::v1, metadata_kind::v2, metadata_kind::hybrid})
        {
            SCOPED_TRACE(std::string(sh.name)
                         + (kind == metadata_kind::v1   ? ", v1"
                            : kind == metadata_kind::v2 ? ", v2"
                                                        : ", hybrid"));
            // Only v2 and hybrid torrents carry a file tree, so v1 keeps the plain list even where
            // a second one is given.
            bool const tree = kind != metadata_kind::v1 && !sh.tree_files.empty();
            placement_torrent const t = make_placement_torrent(tree ? sh.tree_files : sh.files, kind);
            int const num_pieces = int(t.pieces.size());

            // The seeder reads its files where the renamed list puts them.
            test::temp_folder seed_dir;
            add_torrent_params seed_params = load_torrent_buffer(t.buffer);
            file_storage const& seed_files = seed_params.ti->files();
            // The contents are looked up by file index below, so the loaded torrent must have as
            // many files as the creator's layout.
            ASSERT_EQ(seed_files.num_files(), int(t.contents.size()));
            for (auto const i : seed_files.file_range())
            {
                // Pad files are not written to disk; their bytes are zeros by definition.
                if (seed_files.pad_file_at(i)) continue;
                std::string const path = seed_dir / seed_files.file_path(i);
                std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                test::write_file(path, t.contents[std::size_t(int(i))]);
            }
            seed_params.save_path = seed_dir.path();
            placement_log seed_log;
            // The parameters are moved away here, after the last use of the file list that was
            // reached through them.
            seed_log.watched = seeder.add_torrent(std::move(seed_params));
            // Also stops on an error, so that a failure shows its message in the next check
            // instead of running into the timeout.
            ASSERT_TRUE(seed_log.wait(seeder, [&] { return seed_log.checked > 0 || !seed_log.errors.empty(); }));
            ASSERT_EQ(seed_log.errors, std::vector<std::string>{});
            // Having every piece after the check proves the files were read at the renamed paths,
            // since nothing was written elsewhere.
            ASSERT_EQ(seed_log.watched.status({}).num_pieces, num_pieces);

            // The downloader writes them there.
            test::temp_folder save;
            placement_log log;
            add_torrent_params params = load_torrent_buffer(t.buffer);
            params.save_path = save.path();
            torrent_handle const h = downloader.add_torrent(std::move(params));
            log.watched = h;
            ASSERT_TRUE(log.wait(downloader, [&] { return log.checked > 0; }));
            // The downloader is pointed straight at the seeder's port on this machine, so no
            // tracker or peer discovery is needed.
            h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
            ASSERT_TRUE(
                log.wait(downloader, [&] { return log.finished > 0 || log.hash_failures > 0 || !log.errors.empty(); }));
            ASSERT_EQ(log.errors, std::vector<std::string>{});
            ASSERT_EQ(log.hash_failures, 0);
            // A finished torrent may still have data in the disk cache. The files are read
            // directly below, so the flush has to be reported first.
            h.flush_cache();
            ASSERT_TRUE(log.wait(downloader, [&] { return log.flushed > 0; }));

            auto const ti = h.torrent_file();
            file_storage const& files = ti->files();
            bool renamed = false;
            for (auto const i : files.file_range())
            {
                // Compares with the names before renaming. At least one has to differ, or the
                // shape would not have collided and the case would prove nothing.
                renamed = renamed || files.file_path(i) != ti->orig_files().file_path(i);
                if (files.pad_file_at(i)) continue;
                // Compared inside EXPECT_TRUE, so a mismatch prints the file's path and not
                // thousands of random bytes.
                EXPECT_TRUE(test::read_file(save / files.file_path(i)) == t.contents[std::size_t(int(i))])
                    << files.file_path(i);
            }
            EXPECT_TRUE(renamed);

            // What was written is read back whole.
            int const checks = log.checked;
            h.force_recheck();
            ASSERT_TRUE(log.wait(downloader, [&] { return log.checked > checks || !log.errors.empty(); }));
            EXPECT_EQ(log.errors, std::vector<std::string>{});
            torrent_status const st = h.status();
            EXPECT_EQ(st.num_pieces, num_pieces);
            EXPECT_EQ(st.state, torrent_status::seeding);
            // Both torrents leave before the next case, as the two sessions are shared by all of
            // them.
            downloader.remove_torrent(h);
            seeder.remove_torrent(seed_log.watched);
        }
    }
}

// The path of file 1 is taken by a folder that is not empty, so the file cannot be created there.
// The failure has to surface as an error on that file, not as a torrent that never finishes.
TEST_P(file_placement, a_file_that_cannot_be_placed_is_a_file_error)
{
    placement_torrent const t = make_placement_torrent({{"t/a.bin", 20000}, {"t/b.bin", 5000}}, metadata_kind::v1);
    test::temp_folder save;
    // A folder already holds the second file's path.
    std::filesystem::create_directories(save / "t/b.bin/inside");
    session s = placement_session(GetParam().constructor);
    placement_log log;
    torrent_handle const h = add_every_piece(s, log, t, save.path());
    ASSERT_TRUE(log.wait(s, [&] { return !log.errors.empty(); }));
    // The error names the file and stops the torrent, whatever the pieces' hashes said.
    torrent_status const st = h.status();
    EXPECT_EQ(st.errc, std::errc::is_a_directory) << log.errors.front();
    EXPECT_EQ(st.error_file, file_index_t(1));
    EXPECT_TRUE(st.flags & torrent_flags::paused);
}

// The torrent as loaded, with its files remapped to `layout` before it is added.
add_torrent_params remapped(placement_torrent const& t, file_storage const& layout, std::string const& save)
{
    add_torrent_params params = load_torrent_buffer(t.buffer);
    // Has to happen before the torrent is added, so that its storage is laid out by the new files
    // from the start. Each call loads its own torrent_info, so one session's layout does not reach
    // another's.
    params.ti->remap_files(layout);
    params.save_path = save;
    return params;
}

// The layout's files as they hold the torrent's bytes, written under `dir`.
void write_layout(file_storage const& layout, std::string_view bytes, std::string const& dir)
{
    for (auto const i : layout.file_range())
    {
        std::string const path = dir + "/" + layout.file_path(i);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Each file is the slice of the torrent's bytes at its own offset, so `bytes` must cover
        // the whole layout; substr throws when an offset lies past the end.
        test::write_file(path, bytes.substr(std::size_t(layout.file_offset(i)), std::size_t(layout.file_size(i))));
    }
}

// The counterpart of write_layout, cutting the bytes the same way. It goes on after a mismatch, so
// one run names every wrong file.
void expect_layout_holds(file_storage const& layout, std::string_view bytes, std::string const& dir)
{
    for (auto const i : layout.file_range())
        EXPECT_TRUE(test::read_file(dir + "/" + layout.file_path(i))
                    == bytes.substr(std::size_t(layout.file_offset(i)), std::size_t(layout.file_size(i))))
            << layout.file_path(i);
}

// A torrent of two files is seeded from one file and downloaded into three, which works only if
// data is addressed by its offset in the torrent and not by the files of the metadata.
TEST_P(file_placement, remapped_files_hold_the_torrent_bytes)
{
    placement_torrent const t = make_placement_torrent({{"r/a.bin", 20000}, {"r/b.bin", 13000}}, metadata_kind::v1);
    ASSERT_EQ(t.contents.size(), 2u);
    // The two files make 33000 bytes, which is three pieces: 16384, 16384 and 232.
    std::string const bytes = t.contents[0] + t.contents[1];
    int const num_pieces = int(t.pieces.size());

    // The same bytes as one file, and as three that cut the pieces elsewhere.
    file_storage one_file;
    one_file.add_file("whole/all.bin", 33000);
    file_storage three_files;
    // The files start at 0, 10000 and 20000 and add up to the same 33000 bytes. Piece 0 spans the
    // first two, piece 1 the second and third, and piece 2 lies in the third.
    three_files.add_file("split/x/1.bin", 10000);
    three_files.add_file("split/2.bin", 10000);
    three_files.add_file("split/3.bin", 13000);

    session seeder = placement_session(GetParam().constructor);
    session downloader = placement_session(GetParam().constructor);

    // Files of the metadata's sizes under other names hold the data there.
    {
        file_storage renamed_only;
        renamed_only.add_file("other/first.bin", 20000);
        renamed_only.add_file("other/deeper/second.bin", 13000);
        session checker = placement_session(GetParam().constructor);
        test::temp_folder dir;
        write_layout(renamed_only, bytes, dir.path());
        placement_log check_log;
        check_log.watched = checker.add_torrent(remapped(t, renamed_only, dir.path()));
        ASSERT_TRUE(check_log.wait(checker, [&] { return check_log.checked > 0 || !check_log.errors.empty(); }));
        ASSERT_EQ(check_log.errors, std::vector<std::string>{});
        EXPECT_EQ(check_log.watched.status({}).num_pieces, num_pieces);
    }

    // The seeder finds its data in the remapped file, not in the files the metadata names.
    test::temp_folder seed_dir;
    write_layout(one_file, bytes, seed_dir.path());
    placement_log seed_log;
    seed_log.watched = seeder.add_torrent(remapped(t, one_file, seed_dir.path()));
    ASSERT_TRUE(seed_log.wait(seeder, [&] { return seed_log.checked > 0 || !seed_log.errors.empty(); }));
    ASSERT_EQ(seed_log.errors, std::vector<std::string>{});
    ASSERT_EQ(seed_log.watched.status({}).num_pieces, num_pieces);

    // The downloader writes its own remapped files.
    test::temp_folder save;
    placement_log log;
    torrent_handle const h = downloader.add_torrent(remapped(t, three_files, save.path()));
    log.watched = h;
    ASSERT_TRUE(log.wait(downloader, [&] { return log.checked > 0; }));

    // File priorities name the remapped files: the first one ends inside the first piece, which the
    // second one still wants.
    h.prioritize_files({dont_download, default_priority, default_priority});
    ASSERT_TRUE(log.wait(downloader, [&] { return log.prioritized > 0 || !log.errors.empty(); }));
    EXPECT_EQ(h.get_piece_priorities(), std::vector<download_priority_t>(std::size_t(num_pieces), default_priority));
    // Now only the first file is wanted, so piece 0 stays and pieces 1 and 2, which hold none of
    // its bytes, are dropped.
    h.prioritize_files({default_priority, dont_download, dont_download});
    // The count carries on from the change before, hence more than 1 here and more than 2 for the
    // next one.
    ASSERT_TRUE(log.wait(downloader, [&] { return log.prioritized > 1 || !log.errors.empty(); }));
    EXPECT_EQ(h.get_piece_priorities(),
              (std::vector<download_priority_t>{default_priority, dont_download, dont_download}));
    // Every file is wanted again, so that the download below fetches all the bytes the layout
    // check compares.
    h.prioritize_files({default_priority, default_priority, default_priority});
    ASSERT_TRUE(log.wait(downloader, [&] { return log.prioritized > 2 || !log.errors.empty(); }));
    ASSERT_EQ(log.errors, std::vector<std::string>{});

    h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
    ASSERT_TRUE(log.wait(downloader, [&] { return log.finished > 0 || log.hash_failures > 0 || !log.errors.empty(); }));
    ASSERT_EQ(log.errors, std::vector<std::string>{});
    ASSERT_EQ(log.hash_failures, 0);
    h.flush_cache();
    ASSERT_TRUE(log.wait(downloader, [&] { return log.flushed > 0; }));
    expect_layout_holds(three_files, bytes, save.path());
    // The metadata's own folder must not appear, which shows that no byte went to the original
    // names.
    EXPECT_FALSE(std::filesystem::exists(save / "r"));

    // A rename on top of the remapped layout moves that file, and the data still checks whole.
    h.rename_file(file_index_t(1), "split/moved/2.bin");
    ASSERT_TRUE(log.wait(downloader, [&] { return log.renamed > 0 || !log.errors.empty(); }));
    ASSERT_EQ(log.errors, std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(save / "split/2.bin"));
    // The moved file still holds its slice of the torrent, the 10000 bytes from offset 10000.
    EXPECT_TRUE(test::read_file(save / "split/moved/2.bin") == bytes.substr(10000, 10000));
    int const checks = log.checked;
    h.force_recheck();
    ASSERT_TRUE(log.wait(downloader, [&] { return log.checked > checks || !log.errors.empty(); }));
    EXPECT_EQ(log.errors, std::vector<std::string>{});
    torrent_status const st = h.status();
    EXPECT_EQ(st.num_pieces, num_pieces);
    EXPECT_EQ(st.state, torrent_status::seeding);
}

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores; a back end added below has to keep to that.
std::string back_end_name(::testing::TestParamInfo<disk_back_end> const& info) { return info.param.name; }

// Runs every TEST_P above once for each back end, so all of them are held to the same paths, bytes
// and errors.
INSTANTIATE_TEST_SUITE_P(back_ends, file_placement,
                         ::testing::Values(disk_back_end{"pread", pread_disk_io_constructor},
                                           disk_back_end{"mmap", mmap_disk_io_constructor},
                                           disk_back_end{"portable", posix_disk_io_constructor}),
                         back_end_name);

} // namespace
} // namespace quillon
