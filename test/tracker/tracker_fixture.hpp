// A tracker manager over captured datagrams, a scripted resolver and a recording requester.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/tracker_manager.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "support/run_until.hpp"

namespace tracker_test {

using namespace quillon;
using namespace quillon::aux;
using udp = boost::asio::ip::udp;
using quillon::test::run_until;

// Text beyond 1023 characters is cut, since vsnprintf keeps the last place of the buffer for the
// terminator. The caller owns args and must still call va_end.
inline std::string format_line(char const* fmt, va_list args)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    return buf;
}

// Stands in for the torrent side of an announce. Each callback appends what it was given to a
// vector, so a test runs the io_context and then looks at the vectors. Warnings and scrapes have
// their own lists and do not appear in calls.
struct recording_requester final : request_callback
{
    struct failure
    {
        error_code ec;
        operation_t op;
        std::string msg;
        int retry;
    };
    struct scrape
    {
        int complete, incomplete, downloaded, downloaders;
    };

    void tracker_warning(tracker_request const&, std::string const& msg) override { warnings.push_back(msg); }
    // Makes offers_to_make offers, or fails as a torrent without WebRTC does when it is negative.
    // With hold_offers the handler waits in held_offers until the test calls make_offers.
    void generate_rtc_offers(int count, rtc_offers_handler handler) override
    {
        // The count asked for is only recorded; how many offers are made depends on offers_to_make
        // alone.
        offers_asked.push_back(count);
        if (hold_offers)
            held_offers.push_back(std::move(handler));
        else
            make_offers(handler);
    }
    // Does not take the handler out of held_offers, so a test that passes one from there has to
    // remove it itself if it counts what is left.
    void make_offers(rtc_offers_handler const& handler)
    {
        // The qualified name calls the base class version directly. An unqualified call would come
        // back to the override above and never reach the failure. Zero offers, in contrast, is a
        // success with an empty list.
        if (offers_to_make < 0) return request_callback::generate_rtc_offers(0, handler);
        std::vector<rtc_offer> offers(static_cast<std::size_t>(offers_to_make));
        for (std::size_t i = 0; i < offers.size(); ++i)
        {
            // Offer 0 gets an id of twenty 'a', offer 1 twenty 'b', so a test can tell from an id
            // which offer it belongs to.
            offers[i].offer_id.fill(char('a' + i));
            offers[i].sdp = "sdp " + std::to_string(i) + std::string(offer_padding, ' ');
        }
        handler({}, std::move(offers));
    }
    void on_rtc_offer(rtc_offer const& offer) override
    {
        calls.push_back("offer");
        rtc_offers.push_back(offer);
    }
    void on_rtc_answer(rtc_answer const& answer) override
    {
        calls.push_back("answer");
        rtc_answers.push_back(answer);
    }
    void tracker_scrape_response(tracker_request const&, int complete, int incomplete, int downloaded,
                                 int downloaders) override
    {
        scrapes.push_back({complete, incomplete, downloaded, downloaders});
    }
    // The struct keyword is needed because this method has the same name as the type and hides it
    // inside the class.
    void tracker_response(tracker_request const& req, address const& ip, std::vector<address> const& ips,
                          struct tracker_response const& r) override
    {
        calls.push_back("response");
        responses.push_back(r);
        // Grows together with responses, so the same index in both belongs to one reply. The two
        // address members below hold only the latest reply.
        answered_events.push_back(req.event);
        tracker_ip = ip;
        tracker_ips = ips;
    }
    void tracker_request_error(tracker_request const& req, error_code const& ec, operation_t op, std::string const& msg,
                               int retry) override
    {
        calls.push_back("error");
        failures.push_back({ec, op, msg, retry});
        // Kept in step with failures: entry n of both describes the same error.
        failed_urls.push_back(req.url);
    }
    // True so that code which asks before formatting a line still produces it.
    bool should_log() const override { return true; }
    void debug_log(char const* fmt, ...) const noexcept override
    {
        va_list args;
        va_start(args, fmt);
        log.push_back(format_line(fmt, args));
        va_end(args);
    }

    std::vector<std::string> warnings;
    std::vector<scrape> scrapes;
    std::vector<struct tracker_response> responses;
    address tracker_ip;
    std::vector<address> tracker_ips;
    std::vector<failure> failures;
    std::vector<std::string> failed_urls;
    // Mutable because debug_log is const in the interface but has to append here.
    mutable std::vector<std::string> log;
    // Every report in order: "offer", "answer", "response", "error".
    std::vector<std::string> calls;
    std::vector<event_t> answered_events;
    // Negative by default, so a test must set it to zero or more before offers succeed.
    int offers_to_make = -1;
    // Spaces added to each offer's SDP, to make large announces.
    std::size_t offer_padding = 0;
    bool hold_offers = false;
    std::vector<rtc_offers_handler> held_offers;
    std::vector<int> offers_asked;
    std::vector<rtc_offer> rtc_offers;
    std::vector<rtc_answer> rtc_answers;
};

// Answers from its table (IP literals as themselves), posted as the real resolver does, after
// delay when one is set; unknown names fail.
struct scripted_resolver final : resolver_interface
{
    explicit scripted_resolver(boost::asio::io_context& ioc) : ioc(ioc) {}
    // The handler is never called from inside this function, so a caller may finish its own setup
    // first. The table is read when the answer runs, not when it is asked for, so a change to
    // hosts in between still counts.
    void async_resolve(std::string const& host, resolver_flags f, callback_t handler) override
    {
        // Counts IP literals and unknown names too, not just names found in the table.
        ++lookups;
        last_flags = f;
        auto answer = [this, host, handler = std::move(handler)] {
            error_code ec;
            // Used as the test for a literal: a host that does not parse as an address leaves ec
            // set and goes on to the table.
            address const literal = boost::asio::ip::make_address(host, ec);
            if (!ec) return handler({}, {literal});
            auto const it = hosts.find(host);
            if (it == hosts.end())
                handler(boost::asio::error::host_not_found, {});
            else
                handler({}, it->second);
        };
        if (delay.count() == 0)
        {
            boost::asio::post(ioc, std::move(answer));
            return;
        }
        // The handler holds a shared pointer to its own timer. Without it the timer would be
        // destroyed at the end of this function, which cancels the wait and answers at once with
        // no delay.
        auto timer = std::make_shared<boost::asio::steady_timer>(ioc, delay);
        timer->async_wait([timer, answer = std::move(answer)](error_code const&) { answer(); });
    }
    // Does nothing, so lookups already under way still deliver their answers after an abort.
    void abort() override {}
    void set_cache_timeout(int) override {}

    boost::asio::io_context& ioc;
    std::map<std::string, std::vector<address>> hosts;
    std::chrono::milliseconds delay{0};
    int lookups = 0;
    resolver_flags last_flags{};
};

struct recording_logger final : session_logger
{
    bool should_log() const override { return true; }
    void session_log(char const* fmt, ...) const noexcept override
    {
        va_list args;
        va_start(args, fmt);
        lines.push_back(format_line(fmt, args));
        va_end(args);
    }
    mutable std::vector<std::string> lines;
};

// One packet handed to either send function of the fixture. Sends to an endpoint fill to and leave
// hostname empty and port 0; sends by name fill hostname and port and leave to at its default.
struct sent_datagram
{
    udp::endpoint to;
    std::string hostname;
    int port = 0;
    std::string bytes;
};

// Sets only the local endpoint; the fixture captures outgoing packets, so nothing is bound here.
inline std::shared_ptr<listen_socket_t> make_listen_socket(char const* ip)
{
    auto s = std::make_shared<listen_socket_t>();
    s->local_endpoint = {boost::asio::ip::make_address(ip), 6881};
    return s;
}

// Wires a tracker manager to the doubles above. A test queues a request, runs the io_context,
// reads sent, feeds an answer through reply and checks requester. The send functions capture this,
// so a fixture must stay where it was built.
struct tracker_fixture
{
    // The one name known from the start; others fail as not found until a test adds them to
    // resolver.hosts.
    tracker_fixture() { resolver.hosts["tracker.test"] = {boost::asio::ip::make_address("127.0.0.1")}; }

    tracker_request request(std::string url, event_t event = event_t::started)
    {
        tracker_request r;
        r.url = std::move(url);
        r.event = event;
        r.info_hash = sha1_hash(std::string(20, 'i').data());
        r.pid = sha1_hash(std::string(20, 'p').data());
        // The IPv4 socket by default; a test for IPv6 has to put listen6 here before queueing.
        r.outgoing_socket = listen_socket_handle(listen4);
        r.num_want = 50;
        r.listen_port = 6881;
        return r;
    }

    void queue(tracker_request r) { man.queue_request(ioc, std::move(r), settings, requester); }

    // Runs every handler that is ready, without waiting.
    void run()
    {
        // An io_context that ran out of work stays stopped, and poll would then return at once
        // without running anything.
        ioc.restart();
        ioc.poll();
    }

    // Hands the bytes straight to the manager as if they came from that address, and returns its
    // verdict on the packet. from_ip must be an IP literal, since make_address throws on other
    // text.
    bool reply(std::string const& bytes, char const* from_ip, int from_port)
    {
        return man.incoming_packet({boost::asio::ip::make_address(from_ip), std::uint16_t(from_port)},
                                   std::span<char const>(bytes.data(), bytes.size()));
    }

    boost::asio::io_context ioc;
    session_settings settings;
    counters stats;
    scripted_resolver resolver{ioc};
    recording_logger logger;
    std::vector<sent_datagram> sent;
    // Copied into the result of each send. The packet is recorded first, so a send that fails
    // still shows up in sent.
    error_code send_error;
    std::shared_ptr<listen_socket_t> listen4 = make_listen_socket("127.0.0.1");
    std::shared_ptr<listen_socket_t> listen6 = make_listen_socket("::1");
    // Declared after the members it is given, because members are built in this order and
    // destroyed in reverse: the manager goes before the resolver, settings and logger.
    tracker_manager man{[this](listen_socket_handle const&, udp::endpoint const& ep, std::span<char const> p,
                               error_code& ec, udp_send_flags_t) {
                            sent.push_back({ep, {}, 0, std::string(p.data(), p.size())});
                            ec = send_error;
                        },
                        [this](listen_socket_handle const&, char const* host, int port, std::span<char const> p,
                               error_code& ec, udp_send_flags_t) {
                            sent.push_back({{}, host, port, std::string(p.data(), p.size())});
                            ec = send_error;
                        },
                        stats,
                        resolver,
                        settings,
                        logger};
    std::shared_ptr<recording_requester> requester = std::make_shared<recording_requester>();
};

// Runs ioc for d, for outcomes that must not come.
inline void run_for(boost::asio::io_context& ioc, std::chrono::steady_clock::duration d)
{
    // The time is an upper limit: run_for returns sooner once no work is left, so a test with
    // nothing pending does not wait.
    ioc.restart();
    ioc.run_for(d);
}

// Writes the low bytes of v, highest first: be(0x1a2b, 4) gives 00 00 1a 2b, be(0x1a2b, 1) only
// 2b. Use at most 8 bytes, as a shift by 64 or more is undefined.
inline std::string be(std::uint64_t v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (i * 8));
    return out;
}

// Reverses be: the bytes 1a 2b give 0x1a << 8 | 0x2b, or 0x1a2b. The caller makes sure that offset
// + bytes lies within s.
inline std::uint64_t read_be(std::string const& s, std::size_t offset, int bytes)
{
    std::uint64_t v = 0;
    // The cast to an unsigned byte matters where char is signed: 0xff would otherwise widen to all
    // ones and overwrite the bytes already read.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | std::uint8_t(s[offset + std::size_t(i)]);
    return v;
}

} // namespace tracker_test
