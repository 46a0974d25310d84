// A torrent's hold on its storage, over the portable back end, which touches no file for it.
#include "quillon/aux/counters.hpp"
#include "quillon/aux/posix_disk_io.hpp"
#include "quillon/settings_pack.hpp"

#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using quillon::storage_index_t;

namespace {

struct counting_disk final : aux::posix_disk_io
{
    explicit counting_disk(boost::asio::io_context& ios) : aux::posix_disk_io(ios, settings, cnt) {}
    void remove_torrent(storage_index_t index) override
    {
        removed.push_back(static_cast<int>(index));
        aux::posix_disk_io::remove_torrent(index);
    }
    static inline quillon::settings_pack settings;
    static inline aux::counters cnt;
    std::vector<int> removed;
};

struct storage_fixture
{
    storage_fixture()
    {
        files.set_piece_length(0x8000);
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
    storage_fixture f;
    counting_disk disk(f.ios);
    {
        auto a = disk.new_torrent(f.params(), nullptr);
        auto b = disk.new_torrent(f.params(), nullptr);
        EXPECT_EQ(a.index(), storage_index_t(0));
        EXPECT_EQ(b.index(), storage_index_t(1));
        auto& self = a;
        a = std::move(self);
        EXPECT_TRUE(disk.removed.empty());
        quillon::storage_holder moved(std::move(a));
        EXPECT_FALSE(a);
        // Overwriting a full holder gives up the storage it held.
        moved = std::move(b);
        EXPECT_EQ(disk.removed, std::vector<int>{0});
        // The freed index is handed out again.
        auto c = disk.new_torrent(f.params(), nullptr);
        EXPECT_EQ(c.index(), storage_index_t(0));
    }
    EXPECT_EQ(disk.removed, (std::vector<int>{0, 0, 1}));
}
