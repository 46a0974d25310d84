// WebRTC signalling for one torrent.
#include "quillon/aux/rtc_signaling.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "quillon/aux/post_if_alive.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/rtc.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// Negotiates WebRTC connections by exchanging offers and answers, and hands over a data channel
// once it is open. generate_offers makes connections whose descriptions offer_ready gathers into
// batches, and process_answer applies the remote reply to one of them; process_offer makes a
// connection for a remote offer and answer_ready returns its answer. These share m_connections,
// keyed by offer id, from which channel_result takes an entry on the first success, failure or
// timeout. The layer's callbacks post to the io_context instead of touching the object directly.
// After close no new connection is made.
rtc_signaling::rtc_signaling(boost::asio::io_context& ioc, rtc_signaling_owner* owner, stream_handler handler)
    : m_ioc(ioc), m_owner(owner), m_stream_handler(std::move(handler))
{
    log("*** RTC signaling created");
    static std::once_flag logger_started;
    std::call_once(logger_started, [] { rtc::InitLogger(rtc::LogLevel::None); });
}

rtc_signaling::~rtc_signaling()
{
    m_connections.clear();
    m_pending_incoming = 0;
    m_batches.clear();
}

template <typename... Args>
void rtc_signaling::log(char const* fmt, Args... args) const
{
    if (m_owner == nullptr || !m_owner->should_log()) return;
    // Text without arguments goes through "%s", so a percent sign in it is not read as a format.
    if constexpr (sizeof...(Args) == 0)
        m_owner->debug_log("%s", fmt);
    else
        m_owner->debug_log(fmt, args...);
}

// Needs a non-null m_owner, which the callers check first. For an id already known the existing
// entry is returned and the new handler is dropped.
rtc_signaling::connection& rtc_signaling::create_connection(offer_id const& id, description_handler handler)
{
    if (auto const it = m_connections.find(id); it != m_connections.end()) return it->second;
    log("*** RTC signaling creating connection");

    rtc::Configuration config;
    auto const& stun_server = m_owner->settings().get_str(settings_pack::webtorrent_stun_server);
    if (!stun_server.empty())
    {
        // A server text the layer cannot read leaves the connection with host candidates only.
        try
        {
            config.iceServers.emplace_back(stun_server);
        }
        catch (std::invalid_argument const&)
        {}
    }
    auto peer_connection = std::make_shared<rtc::PeerConnection>(config);
    std::weak_ptr<rtc_signaling> const weak_self = weak_from_this();
    std::weak_ptr<rtc::PeerConnection> const weak_connection = peer_connection;
    // Refers to the context itself, not to a member, so the callbacks can post without touching
    // this object, which may be gone.
    auto& ioc = m_ioc;

    // The connection is read here, on the layer's thread, and the post carries what was read: the
    // owner's thread may have let the connection go before it runs the post, and the offer still
    // has to be reported for its batch to complete. The layer runs both notices on its one thread
    // and a failed connection gathers no further, so each offer is reported once.
    peer_connection->onStateChange([weak_self, weak_connection, handler, id, &ioc](rtc::PeerConnection::State state) {
        if (state != rtc::PeerConnection::State::Failed) return;
        auto const pc = weak_connection.lock();
        if (!pc) return;
        bool const described = pc->gatheringState() == rtc::PeerConnection::GatheringState::Complete;
        post_if_alive(ioc, weak_self, [described, handler, id](rtc_signaling& self) {
            // An offer or answer never described is reported failed, after its connection ended.
            if (!described) handler(self, boost::asio::error::connection_refused, std::string());
            self.channel_result(boost::asio::error::connection_refused, id, nullptr);
        });
    });
    peer_connection->onGatheringStateChange(
        [weak_self, weak_connection, handler, &ioc](rtc::PeerConnection::GatheringState state) {
            if (state != rtc::PeerConnection::GatheringState::Complete) return;
            auto const pc = weak_connection.lock();
            if (!pc) return;
            // The description is optional; if there is none, the handler gets an empty text
            // without an error.
            auto const description = pc->localDescription();
            post_if_alive(ioc, weak_self,
                          [handler, sdp = description ? std::string(*description) : std::string()](
                              rtc_signaling& self) mutable { handler(self, error_code(), std::move(sdp)); });
        });
    // Serves incoming offers, where the remote side creates the channel. The post holds the
    // channel strongly until channel_result has taken it.
    peer_connection->onDataChannel([weak_self, id, &ioc](std::shared_ptr<rtc::DataChannel> channel) {
        post_if_alive(ioc, weak_self, [id, channel = std::move(channel)](rtc_signaling& self) {
            self.channel_result(error_code(), id, channel);
        });
    });

    auto timer = std::make_unique<boost::asio::steady_timer>(m_ioc);
    // At least one second: a setting of 0 or -5 gives 1.
    int const timeout = std::max(m_owner->settings().get_int(settings_pack::webtorrent_connection_timeout), 1);
    timer->expires_after(std::chrono::seconds(timeout));
    // Also runs when the wait is cancelled: the connection is gone by then and nothing happens.
    timer->async_wait([self = shared_from_this(), id](boost::system::error_code const&) {
        self->channel_result(boost::asio::error::timed_out, id, nullptr);
    });

    auto& entry = m_connections[id];
    entry.peer_connection = std::move(peer_connection);
    entry.timer = std::move(timer);
    return entry;
}

void rtc_signaling::generate_offers(int count, offers_handler handler)
{
    log("*** RTC signaling generating %d offers", count);
    if (m_owner == nullptr)
    {
        // Closed with its torrent: no connection is made any more.
        handler(boost::asio::error::operation_aborted, {});
        return;
    }
    // Queued before any connection is made, because offer_ready fills the batch at the front. A
    // count of 0 is answered at once, and its batch, complete with 0 of 0 offers, is removed by a
    // later offer_ready.
    m_batches.push_back({count, std::move(handler), {}});
    if (count == 0) m_batches.back().handler(error_code(), {});

    for (int i = 0; i < count; ++i)
    {
        offer_id id;
        random_bytes(id);
        sha1_hash const own_id = m_owner->peer_id();
        // Posts once more instead of calling offer_ready directly, so after a failed connection
        // the batch hears of it when channel_result has already removed the entry.
        auto& c = create_connection(id, [id, own_id](rtc_signaling& self, error_code const& ec, std::string sdp) {
            post_if_alive(self.m_ioc, self.weak_from_this(),
                          [ec, offer = rtc_offer{id, own_id, std::move(sdp), {}}](rtc_signaling& s) mutable {
                              s.offer_ready(ec, std::move(offer));
                          });
        });
        auto channel = c.peer_connection->createDataChannel("webtorrent");
        std::weak_ptr<rtc_signaling> const weak_self = weak_from_this();
        // A strong pointer in the channel's own callback would keep the channel alive for ever;
        // the entry's data_channel keeps it until it opens.
        std::weak_ptr<rtc::DataChannel> const weak_channel = channel;
        auto& ioc = m_ioc;
        channel->onOpen([weak_self, weak_channel, id, &ioc] {
            auto ch = weak_channel.lock();
            if (!ch) return;
            post_if_alive(ioc, weak_self, [ch = std::move(ch), id](rtc_signaling& self) mutable {
                self.channel_result(error_code(), id, std::move(ch));
            });
        });
        c.data_channel = std::move(channel);
    }
}

// Offers are interchangeable, so a result counts for the oldest unfinished batch, whichever batch
// its connection was made for. With batches of 2 and 3, the first two results finish the first
// batch.
void rtc_signaling::offer_ready(error_code const& ec, rtc_offer offer)
{
    log("*** RTC signaling generated offer");
    while (!m_batches.empty() && int(m_batches.front().offers.size()) >= m_batches.front().expected)
        m_batches.pop_front();
    if (m_batches.empty()) return;
    auto& batch = m_batches.front();
    // A failure lowers the target instead of adding an offer: of 3 expected, 2 offers and 1
    // failure complete the batch at 2. The handler gets the error of the last result, so it can
    // receive an error and offers together.
    if (ec)
        --batch.expected;
    else
        batch.offers.push_back(std::move(offer));
    if (int(batch.offers.size()) == batch.expected) batch.handler(ec, batch.offers);
}

void rtc_signaling::process_offer(rtc_offer const& offer)
{
    // Must come before create_connection, which would return the existing entry and so let this
    // offer overwrite its peer and be counted twice.
    if (m_connections.contains(offer.offer_id))
    {
        log("*** RTC signaling ignored duplicate offer");
        return;
    }
    if (m_owner == nullptr) return;
    // The limit covers incoming connections still under negotiation, not local offers; 0 or a
    // negative setting refuses them all.
    if (m_pending_incoming >= std::max(0, m_owner->settings().get_int(settings_pack::max_webtorrent_offers)))
    {
        log("*** RTC signaling rejected offer: connection limit reached");
        return;
    }
    log("*** RTC signaling processing remote offer");
    auto& c = create_connection(offer.offer_id, [offer](rtc_signaling& self, error_code const& ec, std::string sdp) {
        post_if_alive(self.m_ioc, self.weak_from_this(),
                      [ec, offer, answer = rtc_answer{offer.offer_id, offer.peer_id, std::move(sdp)}](
                          rtc_signaling& s) { s.answer_ready(ec, answer, offer); });
    });
    c.remote_peer_id = offer.peer_id;
    c.incoming = true;
    ++m_pending_incoming;
    try
    {
        c.peer_connection->setRemoteDescription(rtc::Description(offer.sdp, "offer"));
    }
    catch (std::exception const& e)
    {
        log("*** Failed to set remote RTC offer: %s", e.what());
        // Counts down only if the entry was still there, so that one connection is not subtracted
        // twice. Erasing it also invalidates c.
        if (m_connections.erase(offer.offer_id) > 0) --m_pending_incoming;
    }
}

void rtc_signaling::answer_ready(error_code const& ec, rtc_answer const& answer, rtc_offer const& offer)
{
    // The connection may have timed out or been closed since the description was posted; an answer
    // for it would lead nowhere.
    if (ec || !m_connections.contains(answer.offer_id) || m_owner == nullptr) return;
    log("*** RTC signaling generated answer");
    if (offer.answer_callback) offer.answer_callback(m_owner->peer_id(), answer);
}

void rtc_signaling::process_answer(rtc_answer const& answer)
{
    auto const it = m_connections.find(answer.offer_id);
    if (it == m_connections.end())
    {
        log("*** RTC signaling ignored answer for unknown offer");
        return;
    }
    log("*** RTC signaling processing remote answer");
    auto& c = it->second;
    // The first answer wins. Incoming connections have their peer set from the start, so an answer
    // naming one is refused here too.
    if (c.remote_peer_id)
    {
        log("*** Local RTC offer already got an answer");
        return;
    }
    c.remote_peer_id = answer.peer_id;
    try
    {
        c.peer_connection->setRemoteDescription(rtc::Description(answer.sdp, "answer"));
    }
    catch (std::exception const& e)
    {
        log("*** Failed to set remote RTC answer: %s", e.what());
        // m_pending_incoming stays as it is, because a connection that reaches this point came
        // from a local offer and was never counted.
        m_connections.erase(answer.offer_id);
    }
}

// The common end of a negotiation. Open, failure and timeout may all be reported for one id; the
// first finds the entry and the later ones return without effect.
void rtc_signaling::channel_result(error_code const& ec, offer_id const& id, std::shared_ptr<rtc::DataChannel> channel)
{
    auto const it = m_connections.find(id);
    if (it == m_connections.end()) return;
    if (it->second.incoming) --m_pending_incoming;
    // Moved out and erased before the stream handler runs, so the handler meets a map without this
    // entry and may change it freely. On failure the connection goes when ended leaves scope; on
    // success the stream shares it.
    connection ended = std::move(it->second);
    m_connections.erase(it);
    if (ec)
    {
        log("*** RTC negotiation failed");
    }
    else
    {
        log("*** RTC data channel open");
        if (m_stream_handler) m_stream_handler(rtc_stream_init{ended.peer_connection, std::move(channel)});
    }
    if (ended.timer) ended.timer->cancel();
}

void rtc_signaling::close()
{
    // Cancelling ends the waits, which releases the shared pointers they hold to this object.
    for (auto& entry : m_connections)
        if (entry.second.timer) entry.second.timer->cancel();
    m_connections.clear();
    m_pending_incoming = 0;
    // A null owner is the closed state: log stays silent, generate_offers reports
    // operation_aborted, and process_offer and answer_ready return.
    m_owner = nullptr;
}

} // namespace quillon::aux
