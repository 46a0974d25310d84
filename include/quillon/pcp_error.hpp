// The "pcp error" category: PCP result codes, NAT-PMP results translated onto them.
#pragma once

#include <boost/system/error_code.hpp>

namespace quillon {

boost::system::error_category const& pcp_category();

} // namespace quillon
