// Texts the tracker tests build replies from: a bencoded string and a whole HTTP 200 reply.
#pragma once

#include <string>
#include <string_view>

namespace tracker_test {

inline std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

inline std::string ok_reply(std::string const& body, std::string const& extra_headers = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

} // namespace tracker_test
