// What an error alert reports of an exception thrown by posted work.
#include "quillon/aux/posted_failure.hpp"

#include <system_error>

namespace quillon::aux {

failure_report describe_failure(std::exception_ptr const& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (system_error const& e)
    {
        return {e.code(), exception_message(e)};
    }
    catch (std::system_error const& e)
    {
        return {error_code(e.code()), e.what()};
    }
    catch (std::exception const& e)
    {
        return {{}, e.what()};
    }
    catch (...)
    {
        return {{}, "unknown error"};
    }
}

} // namespace quillon::aux
