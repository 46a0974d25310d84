// The "upnp" category: the errorCode values a UPnP gateway answers a control request with.
#pragma once

#include <boost/system/error_code.hpp>

namespace quillon {

boost::system::error_category const& upnp_category();

} // namespace quillon
