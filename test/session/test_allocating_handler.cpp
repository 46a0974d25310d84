// Guarded completion handlers: where each kind of exception goes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/allocating_handler.hpp"

namespace quillon::aux {
namespace {

// Posts four guarded handlers to one io_context, all sharing one storage and one owner, and
// records what the owner is told. A handler that returns normally reports nothing, a thrown
// system_error arrives as its error code, and the other two exceptions arrive as text.
struct recording_error_handler final : error_handler_interface
{
    void on_exception(std::exception const& e) noexcept override { exceptions.emplace_back(e.what()); }
    void on_error(error_code const& ec) noexcept override { errors.push_back(ec); }

    std::vector<std::string> exceptions;
    std::vector<error_code> errors;
};

TEST(handler, each_kind_of_exception_reaches_the_owner)
{
    boost::asio::io_context ios;
    handler_storage<64> storage;
    recording_error_handler owner;
    auto const timed_out = errors::make_error_code(errors::timed_out);

    boost::asio::post(ios, make_handler([] {}, storage, owner));
    boost::asio::post(ios, make_handler([&] { throw boost::system::system_error(timed_out); }, storage, owner));
    boost::asio::post(ios, make_handler([] { throw std::logic_error("broken"); }, storage, owner));
    boost::asio::post(ios, make_handler([] { throw 7; }, storage, owner));
    // A count of 4 also shows that no exception left run(), which would have ended it early.
    EXPECT_EQ(ios.run(), 4u);

    EXPECT_EQ(owner.errors, std::vector<error_code>{timed_out});
    // The thrown int has no what(), so a fixed text stands in.
    EXPECT_EQ(owner.exceptions, (std::vector<std::string>{"broken", "unknown exception"}));
    EXPECT_FALSE(storage.used);
}

} // namespace
} // namespace quillon::aux
