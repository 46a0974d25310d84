// A torrent's hold on its storage, over the stand-in back end.
#include "quillon/aux/unsupported_disk_io.hpp"

#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using quillon::storage_index_t;

namespace {

struct counting_disk final : aux::unsupported_disk_io
{
    using aux::unsupported_disk_io::unsupported_disk_io;
    void remove_torrent(storage_index_t index) override
    {
        // Recorded before the base class frees the index, so the list shows removals in call
        // order, repeats included.
        removed.push_back(static_cast<int>(index));
        aux::unsupported_disk_io::remove_torrent(index);
    }
    std::vector<int> removed;
};

struct holder_fixture
{
    holder_fixture()
    {
        files.set_piece_length(0x8000);
        // 32868 bytes in pieces of 32768 leave a second piece of just 100 bytes, which the read
        // bounds below rely on.
        files.add_file("t/a", 0x8000 + 100);
        files.set_num_pieces(2);
    }
    quillon::storage_params params() { return {files, renamed, "save", "", quillon::storage_mode_sparse, prio}; }

    boost::asio::io_context ios;
    quillon::file_storage files;
    quillon::renamed_files renamed;
    std::vector<quillon::download_priority_t> prio;
};

} // namespace

TEST(storage_holder, removes_its_storage_once)
{
    holder_fixture f;
    counting_disk disk(f.ios);
    {
        auto a = disk.new_torrent(f.params(), nullptr);
        auto b = disk.new_torrent(f.params(), nullptr);
        EXPECT_EQ(a.index(), storage_index_t(0));
        EXPECT_EQ(b.index(), storage_index_t(1));
        auto& self = a;
        // Moving a holder onto itself must keep its storage; releasing the old one first would
        // remove index 0 here.
        a = std::move(self);
        EXPECT_TRUE(disk.removed.empty());
        quillon::storage_holder moved(std::move(a));
        // A moved-from holder is empty, so its destructor removes nothing.
        EXPECT_FALSE(a);
        // Overwriting a full holder gives up the storage it held.
        moved = std::move(b);
        EXPECT_EQ(disk.removed, std::vector<int>{0});
        // The freed index is handed out again.
        auto c = disk.new_torrent(f.params(), nullptr);
        EXPECT_EQ(c.index(), storage_index_t(0));
    }
    // Locals are destroyed in reverse order: c gives up the reused index 0, then moved gives up 1,
    // while b and a are empty by then.
    EXPECT_EQ(disk.removed, (std::vector<int>{0, 0, 1}));
}

TEST(unsupported_disk_io, refuses_bad_reads_at_once_and_posts_the_rest)
{
    holder_fixture f;
    std::unique_ptr<quillon::disk_interface> disk = std::make_unique<aux::unsupported_disk_io>(f.ios);
    auto holder = disk->new_torrent(f.params(), nullptr);
    struct row
    {
        int piece, start, length;
        bool valid;
    };
    // Piece 1 has 100 bytes, so 84 + 16 just fits and 90 + 16 does not. A read may be 16384 bytes
    // long but not 16385, and there is no piece 2. In the last row start plus length exceeds a
    // 32-bit int, so a plain int sum would overflow instead of failing the bounds check.
    for (auto const r : {row{0, 0, 0, false}, row{0, -1, 16, false}, row{0, 0, 16385, false}, row{2, 0, 16, false},
                         row{-1, 0, 16, false}, row{1, 90, 16, false}, row{1, 84, 16, true},
                         row{0, 0x4000, 0x4000, true}, row{0, 0x7fffffff, 16384, false}})
    {
        bool called = false;
        quillon::storage_error error;
        disk->async_read(holder.index(), {quillon::piece_index_t(r.piece), r.start, r.length},
                         [&](quillon::disk_buffer_holder, quillon::storage_error const& e) {
                             called = true;
                             error = e;
                         });
        // A refused read calls its handler before async_read returns; a valid one waits until the
        // io_context runs.
        EXPECT_EQ(called, !r.valid) << r.piece << " " << r.start << " " << r.length;
        // The context stops when poll() runs out of work, and handlers posted later would not run
        // without a restart.
        f.ios.restart();
        f.ios.poll();
        EXPECT_TRUE(called);
        // A valid read fails too, as this back end does no I/O, but with a different error.
        if (r.valid)
            EXPECT_EQ(error.ec, boost::system::errc::operation_not_supported);
        else
        {
            EXPECT_EQ(error.ec, quillon::errors::make_error_code(quillon::errors::invalid_request));
            EXPECT_EQ(error.operation, quillon::operation_t::file_read);
            EXPECT_EQ(error.file(), quillon::file_index_t(-1));
        }
    }
}
