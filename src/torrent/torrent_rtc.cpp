// A torrent's WebTorrent peers: signalling made on the first request for offers, and every data
// channel it opens becoming a peer connection.
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/rtc_stream.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"

namespace quillon::aux {

// Signalling is created once and reused by later calls. Each data channel it opens comes back
// through on_rtc_stream().
void torrent::generate_rtc_offers(int count, rtc_offers_handler handler)
{
    if (!m_rtc_signaling)
    {
        m_rtc_signaling = std::make_shared<rtc_signaling>(
            m_ses.get_context(), this, [this](rtc_stream_init init) { on_rtc_stream(std::move(init)); });
    }
    m_rtc_signaling->generate_offers(count, std::move(handler));
}

// Offers and answers are dropped until generate_rtc_offers() has created the signalling object.
void torrent::on_rtc_offer(rtc_offer const& offer)
{
    if (m_rtc_signaling) m_rtc_signaling->process_offer(offer);
}

void torrent::on_rtc_answer(rtc_answer const& answer)
{
    if (m_rtc_signaling) m_rtc_signaling->process_answer(answer);
}

void torrent::on_rtc_stream(rtc_stream_init init)
{
    polymorphic_socket socket(rtc_stream(m_ses.get_context(), std::move(init)));
    error_code ec;
    tcp_endpoint const remote = socket.remote_endpoint(ec);
    // Without an address the peer cannot be entered in the peer list, so the channel is dropped
    // along with the local socket.
    if (ec)
    {
        debug_log("failed to get RTC stream remote endpoint: %s", ec.message().c_str());
        return;
    }
    need_peer_list();
    peer_list_state st = get_peer_list_state();
    torrent_peer* const entry = m_peer_list->add_rtc_peer(remote, {}, {}, &st);
    // Adding a peer can push others out of the list. Those entries are dealt with even if the new
    // peer was refused, and before a connection is made.
    forget_erased_peers(st.erased);
    // A null entry means the list did not take the peer, and the socket closes as it goes out of
    // scope.
    if (entry != nullptr) create_peer_connection(entry, std::move(socket), remote);
}

} // namespace quillon::aux
