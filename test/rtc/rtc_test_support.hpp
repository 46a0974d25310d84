// Two peer connections negotiated on loopback, and waiting for what the layer's thread reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "quillon/aux/rtc.hpp"

namespace quillon::rtc::test {

// Flags and values set on the layer's thread, waited for on the test's, every wait bounded.
class event_board
{
public:
    void update(std::function<void()> const& change)
    {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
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

    // Makes the offer and answer, handing the answer through edit_answer first.
    bool negotiate(std::function<std::string(std::string)> const& edit_answer = [](std::string sdp) { return sdp; })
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
        answerer->setRemoteDescription(Description(std::string(*offerer->localDescription()), "offer"));
        if (!board.wait_for([&] { return answer_gathered; })) return false;
        offerer->setRemoteDescription(Description(edit_answer(std::string(*answerer->localDescription())), "answer"));
        return true;
    }

    bool wait_open()
    {
        return board.wait_for([&] { return offered_open && answered != nullptr; });
    }
};

} // namespace quillon::rtc::test
