// What a guarded completion handler calls when it throws.
#pragma once

#include <exception>

#include "quillon/error_code.hpp"

namespace quillon::aux {

class error_handler_interface
{
public:
    virtual void on_exception(std::exception const& e) noexcept = 0;
    virtual void on_error(error_code const& ec) noexcept = 0;

protected:
    ~error_handler_interface() = default;
};

} // namespace quillon::aux
