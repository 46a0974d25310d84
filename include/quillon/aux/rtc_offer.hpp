// The WebRTC offer and answer records passed between WebSocket trackers, torrents and signalling,
// and the finished negotiation handed to the torrent.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "quillon/sha1_hash.hpp"

// The WebRTC layer's objects, known here by name only.
namespace quillon::rtc {
class PeerConnection;
class DataChannel;
} // namespace quillon::rtc

namespace quillon::aux {

struct rtc_answer
{
    std::array<char, 20> offer_id{};
    // Locally made: the offer's maker, whom the tracker forwards it to. Received: the answering peer.
    sha1_hash peer_id;
    std::string sdp;
};

struct rtc_offer
{
    // Random, chosen by the side making the offer.
    std::array<char, 20> offer_id{};
    sha1_hash peer_id;
    std::string sdp;
    // Empty in our own offers; set on every offer a tracker relays, to send our answer back.
    std::function<void(sha1_hash const&, rtc_answer const&)> answer_callback;
};

// A negotiation that ended with an open data channel, from which the torrent builds its stream.
struct rtc_stream_init
{
    std::shared_ptr<rtc::PeerConnection> peer_connection;
    std::shared_ptr<rtc::DataChannel> data_channel;
};

} // namespace quillon::aux
