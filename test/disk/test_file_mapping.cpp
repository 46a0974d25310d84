// Whole-file mappings: sizes, no view, growth and write-back.
#include "quillon/aux/file_mapping.hpp"

#include "quillon/storage_error.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace aux = quillon::aux;
namespace open_mode = aux::open_mode;
using quillon::test::read_file;
using quillon::test::write_file;

TEST(file_mapping, read_only_size_and_empty_views)
{
    quillon::test::temp_folder folder;
    auto const lock = std::make_shared<std::mutex>();
    write_file(folder / "f", "0123456789");
    struct row
    {
        std::string file;
        aux::open_mode_t mode;
        std::int64_t max;
        std::int64_t size;
        bool view;
    };
    write_file(folder / "empty", "");
    // A read-only mapping covers the smaller of the file size and the given maximum: 10 of 100,
    // then 4 of 10. An empty file has nothing to map, and no_mmap gives up the view but still
    // reports the size of 10.
    for (auto const& r :
         {row{"f", open_mode::read_only, 100, 10, true}, row{"f", open_mode::read_only, 4, 4, true},
          row{"empty", open_mode::read_only, 100, 0, false}, row{"f", open_mode::no_mmap, 100, 10, false}})
    {
        // The file itself is opened read-only in each row; the row's mode goes to the mapping
        // alone.
        auto const m = std::make_shared<aux::file_mapping>(aux::file_handle(folder / r.file, 0, open_mode::read_only),
                                                           r.mode, r.max, lock);
        EXPECT_EQ(m->size(), r.size) << r.file << r.max;
        EXPECT_EQ(m->has_view(), r.view) << r.file << r.max;
        if (r.view)
        {
            EXPECT_EQ(std::memcmp(m->data(), "0123456789", static_cast<std::size_t>(r.size)), 0);
        }
    }
}

TEST(file_mapping, writable_mapping_grows_the_file_and_writes_back)
{
    quillon::test::temp_folder folder;
    write_file(folder / "f", "abc");
    {
        // The file has 3 bytes and the mapping asks for 5000. It has to be extended first, as
        // touching mapped pages beyond the end of a file raises a bus error.
        aux::file_mapping m(aux::file_handle(folder / "f", 0, open_mode::write), open_mode::write, 5000,
                            std::make_shared<std::mutex>());
        ASSERT_TRUE(m.has_view());
        EXPECT_EQ(m.size(), 5000);
        EXPECT_EQ(std::memcmp(m.data(), "abc", 3), 0);
        // Offset 4090 lies far beyond the original 3 bytes and is not the start of a page, so the
        // flush must cope with an unaligned address.
        std::memcpy(m.data() + 4090, "xyz", 3);
        m.flush_range(m.data() + 4090, 3);
        // Closing drops the view, so data() must not be used after this.
        m.close();
        EXPECT_FALSE(m.has_view());
    }
    // Read back through ordinary file access once the mapping is gone: the file keeps its grown
    // size and holds the bytes stored through memory.
    auto const content = read_file(folder / "f");
    EXPECT_EQ(content.size(), 5000u);
    EXPECT_EQ(content.substr(4090, 3), "xyz");
}

TEST(file_mapping, size_of_a_closed_handle_fails_with_file_stat)
{
    try
    {
        // A default handle is not open, so asking for its size fails inside the constructor. The
        // error must name that step, file_stat, and not a later mapping step.
        aux::file_mapping m(aux::file_handle(), open_mode::read_only, 10, nullptr);
        FAIL();
    }
    catch (quillon::storage_error const& e)
    {
        EXPECT_EQ(e.operation, quillon::operation_t::file_stat);
    }
}
