// A torrent's WebRTC signalling: the offers its WebSocket announces carry, answers to the offers
// trackers relay, a timeout on every negotiation, and each opened "webtorrent" channel handed to
// the torrent. Everything runs on the network thread, where it also ends: the WebRTC layer's
// notices hold it weakly and only post here.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/aux/rtc_offer.hpp"
#include "quillon/error_code.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

class session_settings;

// What signalling needs of its torrent.
class rtc_signaling_owner
{
public:
    virtual sha1_hash const& peer_id() const noexcept = 0;
    virtual session_settings const& settings() const = 0;
    virtual bool should_log() const = 0;
    virtual void debug_log(char const* fmt, ...) const noexcept __attribute__((format(printf, 2, 3))) = 0;

protected:
    ~rtc_signaling_owner() = default;
};

class rtc_signaling : public std::enable_shared_from_this<rtc_signaling>
{
public:
    using offers_handler = std::function<void(error_code const&, std::vector<rtc_offer>)>;
    using stream_handler = std::function<void(rtc_stream_init)>;

    rtc_signaling(boost::asio::io_context& ioc, rtc_signaling_owner* owner, stream_handler handler);
    ~rtc_signaling();
    rtc_signaling(rtc_signaling const&) = delete;
    rtc_signaling& operator=(rtc_signaling const&) = delete;

    // Makes count local offers; the handler is called once, with what the front batch collected.
    void generate_offers(int count, offers_handler handler);
    void process_offer(rtc_offer const& offer);
    void process_answer(rtc_answer const& answer);
    // Drops every connection and forgets the owner, so that late notices touch nothing of it.
    void close();

private:
    using offer_id = std::array<char, 20>;
    // Runs on the owner's thread once the local description is complete, or the connection failed;
    // it posts the offer's or answer's event, so a failed connection ends before its event runs.
    using description_handler = std::function<void(rtc_signaling&, error_code const&, std::string)>;

    struct connection
    {
        std::shared_ptr<rtc::PeerConnection> peer_connection;
        std::shared_ptr<rtc::DataChannel> data_channel;
        std::optional<sha1_hash> remote_peer_id;
        bool incoming = false;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    struct offer_batch
    {
        int expected = 0;
        offers_handler handler;
        std::vector<rtc_offer> offers;
    };

    connection& create_connection(offer_id const& id, description_handler handler);
    void channel_result(error_code const& ec, offer_id const& id, std::shared_ptr<rtc::DataChannel> channel);
    void offer_ready(error_code const& ec, rtc_offer offer);
    void answer_ready(error_code const& ec, rtc_answer const& answer, rtc_offer const& offer);
    template <typename... Args>
    void log(char const* fmt, Args... args) const;

    boost::asio::io_context& m_ioc;
    rtc_signaling_owner* m_owner;
    stream_handler m_stream_handler;
    std::map<offer_id, connection> m_connections;
    int m_pending_incoming = 0;
    std::deque<offer_batch> m_batches;
};

} // namespace quillon::aux
