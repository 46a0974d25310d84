// The error of a failed disk operation: its code, the file it concerns and the step that failed.
#pragma once

#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"
#include "quillon/strong_typedef.hpp"

#include <cstdint>

namespace quillon {

struct storage_error
{
    storage_error() noexcept = default;
    explicit storage_error(error_code e) noexcept : ec(e) {}
    storage_error(error_code e, operation_t op) noexcept : ec(e), operation(op) {}
    storage_error(error_code e, file_index_t f, operation_t op) noexcept
        : ec(e), m_file(static_cast<std::int32_t>(f)), operation(op)
    {}

    // True for a failure.
    explicit operator bool() const noexcept { return ec.failed(); }

    // -1 when the failure concerns no single file.
    file_index_t file() const noexcept { return file_index_t(m_file); }
    void file(file_index_t f) noexcept { m_file = static_cast<std::int32_t>(f); }

    error_code ec;

private:
    // File indices fit in 24 bits, which keeps the record at a code and one word.
    std::int32_t m_file : 24 = -1;

public:
    operation_t operation = operation_t::unknown;
};

} // namespace quillon
