// The web seed exchange's side that asks: the URL taken apart, block requests split at pieces
// and files, and the GET texts with their headers.
#include "quillon/aux/web_seed_protocol.hpp"

#include <algorithm>
#include <charconv>

#include "quillon/aux/host_port.hpp"
#include "quillon/aux/sanitize.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/web_seed.hpp"
#include "quillon/base64.hpp"
#include "quillon/disk_buffer_holder.hpp"
#include "quillon/escape_string.hpp"
#include "quillon/parse_url.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon::aux {

namespace {

void append_number(std::string& out, std::int64_t value)
{
    // A 64-bit number needs at most 20 characters with its sign. No terminator is written; the end
    // pointer bounds the text.
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
}

// The request as the log shows it: credentials never leave the process.
std::string hide_credentials(std::string_view request)
{
    static constexpr std::string_view secret_fields[] = {"\r\nAuthorization: ", "\r\nProxy-Authorization: "};
    std::string shown(request);
    for (std::string_view field : secret_fields)
    {
        // Replaces everything between the header name and the next line end, so that
        // "Authorization: Basic abc" becomes "Authorization: <hidden>". The leading line break in
        // the pattern keeps it from matching inside another header's name.
        for (std::size_t pos = shown.find(field); pos != std::string::npos; pos = shown.find(field, pos))
        {
            std::size_t const value = pos + field.size();
            // If no line end follows, find() returns npos and the minimum cuts it to the end of
            // the text.
            std::size_t const end = std::min(shown.find("\r\n", value), shown.size());
            shown.replace(value, end - value, "<hidden>");
            // The search goes on behind the header name, so the same header is not found again
            // forever.
            pos = value;
        }
    }
    return shown;
}

} // namespace

// Takes the URL apart once and brings path and URL into the form write_request() relies on. The
// entry's URL, credentials and headers are copied, so they remain available after forget_seed().
web_seed_protocol::web_seed_protocol(web_seed_sink& sink, web_seed_t& seed, std::shared_ptr<torrent_info const> info,
                                     bool v2_piece_sizes, session_settings const& settings)
    : m_sink(sink),
      m_seed(&seed),
      m_info(std::move(info)),
      m_settings(settings),
      m_parser(http_parser::dont_decode_chunks),
      m_url(seed.url),
      m_external_auth(seed.auth),
      m_extra_headers(seed.extra_headers),
      m_v2_piece_sizes(v2_piece_sizes)
{
    url_components const parts = parse_url_components(m_url, m_url_error);
    if (!m_url_error)
    {
        m_basic_auth = parts.auth;
        m_host = parts.hostname;
        m_port = parts.port;
        m_path = parts.path;
    }
    // A port of -1 means that the URL named none, so the scheme's default is used.
    if (m_port == -1 && parts.protocol == "http") m_port = 80;
    if (parts.protocol == "https")
    {
        m_ssl = true;
        if (m_port == -1) m_port = 443;
    }
    // The URL's credentials are encoded once here; add_headers() writes them as they are after
    // "Basic ".
    if (!m_basic_auth.empty()) m_basic_auth = base64encode(m_basic_auth);
    m_server_string = m_host;
    verify_encoding(m_server_string);

    int const piece_length = m_info->piece_length();
    // Without keep-alive each request costs a new connection, so the minimum is 4 MiB instead of 1
    // MiB. With 16384-byte blocks and no larger piece length or setting, that gives 256 or 64
    // blocks.
    int const preferred = std::max({seed.supports_keepalive ? 1024 * 1024 : 4 * 1024 * 1024, piece_length,
                                    m_settings.get_int(settings_pack::urlseed_max_request_bytes)});
    m_prefer_contiguous_blocks = std::clamp(preferred / block_size(), 0, 65535);

    // With one file, a URL ending in a slash names a folder and gets the file's name appended,
    // while any other URL names the file itself. With several files the URL is always a folder, so
    // a slash is ensured before file paths are added. m_path serves direct requests and m_url
    // serves proxied ones.
    if (single_file())
    {
        if (m_path.empty()) m_path = "/";
        if (m_path.back() == '/') m_path += escaped_file_path(file_index_t(0));
        if (!m_url.empty() && m_url.back() == '/') m_url += escaped_file_path(file_index_t(0));
    }
    else
    {
        if (m_path.empty() || m_path.back() != '/') m_path += '/';
        if (m_url.empty() || m_url.back() != '/') m_url += '/';
    }
}

int web_seed_protocol::block_size() const noexcept
{
    int const piece_length = m_info->piece_length();
    return piece_length <= 0 ? default_block_size : std::clamp(piece_length, 1, default_block_size);
}

// In v2 torrents each file starts on a piece boundary, so a short piece can occur at the end of
// every file and not just at the end of the torrent.
int web_seed_protocol::request_piece_size(piece_index_t piece) const
{
    file_storage const& files = m_info->files();
    return m_v2_piece_sizes ? files.piece_size_v2(piece) : files.piece_size(piece);
}

// Counted on the file list as loaded, whatever the files were renamed to since.
bool web_seed_protocol::single_file() const { return m_info->orig_files().num_files() == 1; }

std::string web_seed_protocol::escaped_file_path(file_index_t file) const
{
    std::string path = m_info->files().file_path(file);
    // URLs separate folders with forward slashes, whatever separator the stored path uses.
    std::replace(path.begin(), path.end(), '\\', '/');
    return escape_path(path);
}

bool web_seed_protocol::using_proxy() const
{
    int const type = m_settings.get_int(settings_pack::proxy_type);
    // Only a plain HTTP request is addressed to the proxy itself, with the full URL as its target.
    // Over SSL, or with another proxy type, the request keeps the form it has on a direct
    // connection.
    return (type == settings_pack::http || type == settings_pack::http_pw) && !m_ssl;
}

// Leaves the last header without a line end: each further header begins with its own, and
// append_get() adds the range and the closing blank line.
void web_seed_protocol::add_headers(std::string& request, bool proxied) const
{
    request += "Host: ";
    request += print_host_port(m_host, m_port, m_ssl ? 443 : 80);
    // The user agent is sent just once per connection unless the setting asks for more, and
    // anonymous mode suppresses it in either case.
    if ((m_first_request || m_settings.get_bool(settings_pack::always_send_user_agent))
        && !m_settings.get_bool(settings_pack::anonymous_mode))
    {
        request += "\r\nUser-Agent: ";
        request += m_settings.get_str(settings_pack::user_agent);
    }
    // Credentials given with the entry take the place of those in the URL; the two are never sent
    // together.
    if (!m_external_auth.empty())
    {
        request += "\r\nAuthorization: ";
        request += m_external_auth;
    }
    else if (!m_basic_auth.empty())
    {
        request += "\r\nAuthorization: Basic ";
        request += m_basic_auth;
    }
    // The proxy's credentials go only to the proxy: a request that bypasses it never carries them.
    if (proxied && m_settings.get_int(settings_pack::proxy_type) == settings_pack::http_pw)
    {
        request += "\r\nProxy-Authorization: Basic ";
        request += base64encode(m_settings.get_str(settings_pack::proxy_username) + ":"
                                + m_settings.get_str(settings_pack::proxy_password));
    }
    for (auto const& [name, value] : m_extra_headers)
    {
        request += "\r\n";
        request += name;
        request += ": ";
        request += value;
    }
    if (proxied) request += "\r\nProxy-Connection: keep-alive";
    if (m_first_request || proxied) request += "\r\nConnection: keep-alive";
}

void web_seed_protocol::append_get(std::string& request, std::string_view target, std::int64_t offset,
                                   std::int64_t size)
{
    request += "GET ";
    request += target;
    request += " HTTP/1.1\r\n";
    add_headers(request, using_proxy());
    request += "\r\nRange: bytes=";
    append_number(request, offset);
    request += '-';
    // The end of an HTTP range is inclusive: offset 16384 and size 16384 give "bytes=16384-32767".
    append_number(request, offset + size - 1);
    request += "\r\n\r\n";
    // Cleared after each GET, so when one call writes several of them, only the first carries the
    // first-request headers.
    m_first_request = false;
}

// Works in two stages. It first splits the request into blocks queued in m_requests, then maps the
// same bytes to files, writing a GET for each file part and queuing it in m_file_requests. With
// 16384-byte blocks, 40000 bytes inside one piece become blocks of 16384, 16384 and 7232.
void web_seed_protocol::write_request(peer_request const& r)
{
    // The byte range still to fetch: a continued block starts after its saved bytes.
    peer_request range = r;
    {
        int size = r.length;
        piece_index_t piece = r.piece;
        int start = r.start;
        int piece_size = request_piece_size(piece);
        while (size > 0)
        {
            int const length = std::min({block_size(), size, piece_size - start});
            // Stops when the start lies at or past the end of the piece; otherwise size would
            // never shrink and the loop would not end.
            if (length <= 0) break;
            m_requests.push_back({piece, start, length});
            // Saved bytes can continue only the front block, because m_piece holds the data of the
            // block at the front of the queue.
            if (m_seed != nullptr && m_seed->restart_request == m_requests.front())
            {
                // Swapping moves the saved bytes over without a copy. Clearing the entry's buffer
                // and setting the piece to -1 ensures that they are used only once.
                m_piece.swap(m_seed->restart_piece);
                m_seed->restart_piece.clear();
                m_seed->restart_request.piece = piece_index_t(-1);
                peer_request const& front = m_requests.front();
                int const n = int(m_piece.size());
                // Saved data that fills or exceeds the block is dropped, and the block is fetched
                // again in full.
                if (n >= front.length)
                    m_piece.clear();
                else if (n > 0)
                {
                    log(peer_log_alert::info, peer_log_event::RESTART_DATA, "data: %d req: (%d, %d) size: %d", n,
                        static_cast<int>(front.piece), front.start, front.start + front.length - 1);
                    // With 5000 bytes saved of a 40000-byte request starting at 0, the range
                    // becomes start 5000, length 35000. The block in m_requests keeps its full
                    // length, as its first bytes are already in m_piece.
                    range.start += n;
                    range.length -= n;
                    m_sink.incoming_piece_fragment(n);
                }
            }
            size -= length;
            start += length;
            // Moves on only while bytes remain, so the size of a piece after the torrent's last
            // one is never asked for.
            if (start == piece_size && size > 0)
            {
                ++piece;
                start = 0;
                piece_size = request_piece_size(piece);
            }
        }
    }
    if (m_requests.empty()) return;
    peer_request const& last = m_requests.back();
    log(peer_log_alert::outgoing_message, peer_log_event::REQUEST, "(piece: %d start: %d) - (piece: %d end: %d)",
        static_cast<int>(r.piece), r.start, static_cast<int>(last.piece), last.start + last.length);

    bool const proxied = using_proxy();
    std::string request;
    request.reserve(415);
    std::int64_t const piece_length = m_info->piece_length();
    int pad_slices = 0;
    if (single_file())
    {
        // piece_length is 64-bit, so the product does not overflow in large torrents. Piece 3 with
        // a piece length of 262144 and start 5000 gives offset 791432.
        std::int64_t const offset = static_cast<int>(range.piece) * piece_length + range.start;
        append_get(request, proxied ? m_url : m_path, offset, range.length);
        m_file_requests.push_back({file_index_t(0), range.length, offset});
    }
    else
    {
        file_storage const& files = m_info->files();
        std::int64_t length = range.length;
        // r.length counts only piece data, but the mapping must also span the padding after a
        // short piece. With a piece length of 65536, a 20000-byte piece followed by a 16384-byte
        // block of the next one has length 36384, yet spans 65536 + 16384 = 81920 bytes.
        if (m_info->v2())
            length = (static_cast<int>(last.piece) - static_cast<int>(range.piece)) * piece_length - range.start
                     + last.start + last.length;
        std::string target;
        for (file_slice const& slice : files.map_block(range.piece, range.start, length))
        {
            // An empty slice would give a range whose end lies before its start.
            if (slice.size <= 0) continue;
            if (files.pad_file_at(slice.file_index))
            {
                // Pad bytes are not requested, but their entry keeps its place in the queue so
                // that the order still matches the data.
                m_file_requests.push_back({slice.file_index, static_cast<std::int32_t>(slice.size), slice.offset});
                ++pad_slices;
                continue;
            }
            target.clear();
            if (proxied) target = m_url;
            auto const redirect = m_seed != nullptr ? m_seed->redirects.find(slice.file_index)
                                                    : std::map<file_index_t, std::string>::const_iterator{};
            if (m_seed != nullptr && redirect != m_seed->redirects.end())
            {
                std::string_view path = redirect->second;
                // m_url already ends in a slash, so the path's own leading slash would double it.
                if (proxied && !path.empty() && path.front() == '/') path.remove_prefix(1);
                target += path;
            }
            else
            {
                if (!proxied) target += m_path;
                target += escaped_file_path(slice.file_index);
            }
            append_get(request, target, slice.offset, slice.size);
            m_file_requests.push_back({slice.file_index, static_cast<std::int32_t>(slice.size), slice.offset});
        }
    }

    // Equality means that the queue holds nothing but the pad slices of this call. No request goes
    // out, so no answer would arrive to trigger their delivery.
    if (pad_slices == int(m_file_requests.size()))
    {
        m_sink.post_padfiles();
        return;
    }
    if (m_sink.should_log(peer_log_alert::outgoing_message))
        log(peer_log_alert::outgoing_message, peer_log_event::REQUEST, "%s", hide_credentials(request).c_str());
    m_sink.send_request(request);
}

// Moves the partly received front block into the web seed entry, where the next connection's
// write_request() picks it up. It does nothing without a received byte or once the entry is
// forgotten.
void web_seed_protocol::save_restart_data(std::int64_t& wasted_bytes)
{
    if (m_requests.empty() || m_file_requests.empty() || m_piece.empty() || m_seed == nullptr) return;
    peer_request const& front = m_requests.front();
    log(peer_log_alert::info, peer_log_event::SAVE_RESTART_DATA, "data: %d req: %d off: %d", int(m_piece.size()),
        static_cast<int>(front.piece), front.start);
    m_seed->restart_request = front;
    // The entry has room for one partial block. Bytes still saved there are about to be replaced
    // and will have to be downloaded again, so they count as wasted.
    wasted_bytes += std::int64_t(m_seed->restart_piece.size());
    m_seed->restart_piece.swap(m_piece);
    m_piece.clear();
    m_requests.clear();
}

std::optional<piece_block_progress> web_seed_protocol::downloading_piece_progress() const
{
    if (m_requests.empty()) return std::nullopt;
    peer_request const& front = m_requests.front();
    piece_block_progress ret;
    ret.piece_index = front.piece;
    ret.bytes_downloaded = int(m_piece.size());
    // Uses the last byte received, not the next one expected. A full 16384-byte block starting at
    // 16384 ends at 32767 and stays in block 1; without the - 1 it would be reported as block 2.
    int const offset = m_piece.empty() ? front.start : front.start + int(m_piece.size()) - 1;
    ret.block_index = offset / block_size();
    // The last block of a piece can be shorter: a 40000-byte piece with the block starting at
    // 32768 gives 7232.
    ret.full_block_bytes = std::min(request_piece_size(front.piece) - front.start, block_size());
    return ret;
}

} // namespace quillon::aux
