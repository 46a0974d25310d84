// Offers and answers as the layer's owners hand them around.
#include "quillon/aux/rtc.hpp"

namespace quillon::rtc {

Description::Description(std::string const& sdp, std::string type) : m_description(parse_sdp(sdp, std::move(type))) {}

Description::Description(session_description description) : m_description(std::move(description)) {}

Description::operator std::string() const { return write_sdp(m_description); }

} // namespace quillon::rtc
