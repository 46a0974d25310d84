// Two peer connections negotiated on loopback, and waiting for what the layer's thread reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "quillon/aux/rtc.hpp"
#include "quillon/aux/rtc_runtime.hpp"

namespace quillon::rtc::test {

// Flags and values set on the layer's thread, waited for on the test's, every wait bounded.
class event_board
{
public:
    // Notifies under the lock: a waiter that returns and drops the board cannot do so while a
    // callback is still inside notify_all.
    void update(std::function<void()> const& change)
    {
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }
    bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, done);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Returns once every handler queued on the layer's thread before the call has run, a callback
// that was already running included.
inline bool settle_layer_thread()
{
    auto reached = std::make_shared<std::promise<void>>();
    auto done = reached->get_future();
    boost::asio::post(rtc_context(), [reached] { reached->set_value(); });
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Holds the layer's thread from construction until release(), or the end of the hold, so that
// what the test starts meanwhile waits behind it.
class layer_thread_hold
{
public:
    layer_thread_hold()
    {
        auto reached = std::make_shared<std::promise<void>>();
        auto held = reached->get_future();
        boost::asio::post(rtc_context(), [reached, released = m_release.get_future()] {
            reached->set_value();
            released.wait();
        });
        m_holding = held.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    ~layer_thread_hold() { release(); }
    layer_thread_hold(layer_thread_hold const&) = delete;
    layer_thread_hold& operator=(layer_thread_hold const&) = delete;

    bool holding() const { return m_holding; }
    void release()
    {
        if (m_released) return;
        m_released = true;
        m_release.set_value();
    }

private:
    std::promise<void> m_release;
    bool m_holding = false;
    bool m_released = false;
};

struct negotiated_pair
{
    std::shared_ptr<PeerConnection> offerer = std::make_shared<PeerConnection>();
    std::shared_ptr<PeerConnection> answerer = std::make_shared<PeerConnection>();
    std::shared_ptr<DataChannel> offered;
    std::shared_ptr<DataChannel> answered;
    event_board board;
    bool offer_gathered = false;
    bool answer_gathered = false;
    bool offered_open = false;
    PeerConnection::State offerer_state = PeerConnection::State::New;
    PeerConnection::State answerer_state = PeerConnection::State::New;

    using sdp_edit = std::function<std::string(std::string)>;
    static std::string unchanged(std::string sdp) { return sdp; }

    // Makes the offer and answer, handing each to the other side through its edit first.
    bool negotiate(sdp_edit const& edit_answer = unchanged, sdp_edit const& edit_offer = unchanged)
    {
        offerer->onGatheringStateChange([this](PeerConnection::GatheringState s) {
            board.update([&] { offer_gathered = offer_gathered || s == PeerConnection::GatheringState::Complete; });
        });
        answerer->onGatheringStateChange([this](PeerConnection::GatheringState s) {
            board.update([&] { answer_gathered = answer_gathered || s == PeerConnection::GatheringState::Complete; });
        });
        offerer->onStateChange([this](PeerConnection::State s) { board.update([&] { offerer_state = s; }); });
        answerer->onStateChange([this](PeerConnection::State s) { board.update([&] { answerer_state = s; }); });
        answerer->onDataChannel(
            [this](std::shared_ptr<DataChannel> channel) { board.update([&] { answered = channel; }); });
        offered = offerer->createDataChannel("webtorrent");
        offered->onOpen([this] { board.update([&] { offered_open = true; }); });
        if (!board.wait_for([&] { return offer_gathered; })) return false;
        answerer->setRemoteDescription(Description(edit_offer(std::string(*offerer->localDescription())), "offer"));
        if (!board.wait_for([&] { return answer_gathered; })) return false;
        offerer->setRemoteDescription(Description(edit_answer(std::string(*answerer->localDescription())), "answer"));
        return true;
    }

    bool wait_open()
    {
        return board.wait_for([&] { return offered_open && answered != nullptr; });
    }

    negotiated_pair() = default;
    negotiated_pair(negotiated_pair const&) = delete;
    negotiated_pair& operator=(negotiated_pair const&) = delete;

    // The callbacks write to the board: the connections and channels drop them, and any that was
    // already running has finished, before the board goes. The connections go first, so that no
    // new channel is handed over after the channels are dropped.
    ~negotiated_pair()
    {
        offerer.reset();
        answerer.reset();
        settle_layer_thread();
        offered.reset();
        answered.reset();
        settle_layer_thread();
    }
};

} // namespace quillon::rtc::test
