// The "quillon" and "http" categories, and building, throwing and printing their codes.
#include "quillon/error_code.hpp"

#include "quillon/aux/table_error_category.hpp"

#include <array>
#include <string_view>

namespace quillon {

namespace {

// Indexed by error number; reserved numbers keep the empty text.
constexpr auto engine_messages = [] {
    // Entries start as null pointers, so the fill gives each number without a message an empty
    // string to point at. The table is a constant expression: a message numbered error_code_max or
    // higher would index past the end and stop the build.
    std::array<char const*, errors::error_code_max> table{};
    table.fill("");
#define QUILLON_ENGINE_ERROR_MESSAGE(name, number, message) table[number] = message;
    QUILLON_ENGINE_ERRORS(QUILLON_ENGINE_ERROR_MESSAGE)
#undef QUILLON_ENGINE_ERROR_MESSAGE
    return table;
}();

struct http_status
{
    int status;
    char const* phrase;
};

constexpr http_status http_statuses[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

class http_error_category final : public boost::system::error_category
{
public:
    char const* name() const noexcept override { return "http"; }

    // An unlisted status still keeps its number: 404 gives "404 Not Found", 299 gives "299
    // (unknown HTTP error)".
    std::string message(int v) const override
    {
        std::string text = std::to_string(v) + " ";
        for (auto const& row : http_statuses)
            if (row.status == v) return text + row.phrase;
        return text + "(unknown HTTP error)";
    }
};

// Constant initialization means static initializers in other source files can already use both
// categories.
constinit aux::table_error_category const quillon_category_instance("quillon", engine_messages, "Unknown error");
constinit http_error_category const http_category_instance;

} // namespace

boost::system::error_category const& quillon_category() { return quillon_category_instance; }

boost::system::error_category const& http_category() { return http_category_instance; }

boost::system::error_code errors::make_error_code(error_code_enum e) { return {e, quillon_category()}; }

void throw_error(errors::error_code_enum e) { throw system_error(errors::make_error_code(e)); }

std::string print_error(error_code const& ec)
{
    // A code that signals no failure prints as an empty string, so callers can append the result
    // unconditionally.
    if (!ec) return {};
    // For status 404 in the http category this gives "ERROR: (http:404) 404 Not Found".
    return "ERROR: (" + std::string(ec.category().name()) + ":" + std::to_string(ec.value()) + ") " + ec.message();
}

std::string exception_message(std::exception const& e)
{
    // The view points into the exception's own buffer, so each return copies it into a string.
    std::string_view const what = e.what();
    auto const* const se = dynamic_cast<system_error const*>(&e);
    if (se == nullptr) return std::string(what);
    // what() is "[<prefix>: ]<message> [<category>:<value>]"; keep the prefix, drop the bracket.
    std::string const suffix = se->code().what();
    // With what() "open: 404 Not Found [http:404]" the suffix is "404 Not Found [http:404]";
    // cutting it leaves "open: ", and the bare message follows. Text that ends otherwise is
    // returned whole.
    if (!what.ends_with(suffix)) return std::string(what);
    return std::string(what.substr(0, what.size() - suffix.size())) + se->code().message();
}

} // namespace quillon
