// The names of the operations that error alerts report.
#include "quillon/operations.hpp"

#include <iterator>

namespace quillon {

namespace {
#define QUILLON_OPERATION_NAME(name) #name,
constexpr char const* operation_names[] = {QUILLON_OPERATIONS(QUILLON_OPERATION_NAME)};
#undef QUILLON_OPERATION_NAME
} // namespace

char const* operation_name(operation_t op) noexcept
{
    auto const index = static_cast<std::size_t>(op);
    return index < std::size(operation_names) ? operation_names[index] : "unknown operation";
}

} // namespace quillon
