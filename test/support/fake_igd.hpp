// A UPnP gateway written for the tests: it hears SSDP searches on 239.255.255.250:1900 and
// answers them with scripted datagrams, and serves the device description and the SOAP control
// requests over HTTP from scripted replies, keeping every byte it was sent.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace quillon::test {

// Plays the gateway's side of discovery and port mapping on the caller's io_context. The
// constructor starts two loops, one accepting HTTP connections and one receiving searches, and
// neither advances until that context runs. Each HTTP connection carries one request through
// read_head, read_body and reply, which records it and then takes a queued answer or the default.
// There is no locking, so tests touch the queues and records from the thread that runs the
// context, or while it is not running. Handlers keep a plain pointer to this object, so it must
// outlive the connections they serve.
class fake_igd
{
public:
    using tcp = boost::asio::ip::tcp;
    using udp = boost::asio::ip::udp;

    // Both the default description and every soap_reply name this type; passing another type to
    // description() does not change the SOAP answers.
    static constexpr char const* service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // Taken from a block reserved for documentation, so it cannot be confused with a real address
    // of the machine.
    static constexpr char const* external_ip = "203.0.113.9";

    struct search
    {
        std::string datagram;
        udp::endpoint sender;
        // Steady clock, so the gap between two searches can be measured whatever happens to the
        // wall clock.
        std::chrono::steady_clock::time_point at;
    };

    // The HTTP server on ip, port chosen by the system; the SSDP listener joins the group on the
    // interface that holds ip.
    fake_igd(boost::asio::io_context& ioc, char const* ip)
        : m_ioc(ioc),
          m_ip(boost::asio::ip::make_address_v4(ip)),
          m_acceptor(ioc, tcp::endpoint(m_ip, 0)),
          m_ssdp(ioc),
          m_answer_socket(ioc, udp::endpoint(m_ip, 0))
    {
        namespace multicast = boost::asio::ip::multicast;
        auto const group = boost::asio::ip::make_address_v4("239.255.255.250");
        m_ssdp.open(udp::v4());
        // Has to be set before bind, so that another socket on port 1900 that also allows reuse
        // does not make the bind fail.
        m_ssdp.set_option(udp::socket::reuse_address(true));
        m_ssdp.bind(udp::endpoint(group, 1900));
        m_ssdp.set_option(multicast::join_group(group, m_ip));
        // location() needs the port the system chose, which is known here because the acceptor was
        // bound in the initializer list.
        ssdp_answers = {ssdp_answer_for(location())};
        accept();
        receive_search();
    }

    std::string location(std::string const& path = "/rootDesc.xml") const
    {
        return "http://" + m_ip.to_string() + ":" + std::to_string(m_acceptor.local_endpoint().port()) + path;
    }

    static std::string ssdp_answer_for(std::string const& location)
    {
        return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: " + location
               + "\r\n\r\n";
    }

    // The arguments go into the XML unescaped, so they must already be valid there. The default
    // control URL is only a path, which the client has to resolve against the location it fetched.
    static std::string description(std::string const& control_url = "/ctl/IPConn",
                                   std::string const& type = service_type)
    {
        return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
               "<modelName>Fake IGD</modelName><serviceList><service><serviceType>"
               + type + "</serviceType><controlURL>" + control_url
               + "</controlURL></service></serviceList></device></root>";
    }

    static std::string http_reply(std::string const& body, std::string const& status = "200 OK",
                                  std::string const& content_type = "text/xml; charset=\"utf-8\"")
    {
        std::string r = "HTTP/1.1 " + status + "\r\n";
        // An empty content_type leaves the header out altogether, for testing a client against a
        // reply without one.
        if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
        return r + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    // The action names the wrapping element: "AddPortMapping" gives u:AddPortMappingResponse. The
    // arguments are inserted as raw XML, and may be empty.
    static std::string soap_reply(std::string const& action, std::string const& arguments = {})
    {
        return http_reply("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                          "<s:Body><u:"
                          + action + "Response xmlns:u=\"" + service_type + "\">" + arguments + "</u:" + action
                          + "Response></s:Body></s:Envelope>");
    }

    // A fault travels with HTTP status 500, and the code appears only in the body: soap_fault(718)
    // yields <errorCode>718</errorCode>. The description text is the same for every code.
    static std::string soap_fault(int code)
    {
        return http_reply("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                          "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                          "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>"
                              + std::to_string(code)
                              + "</errorCode><errorDescription>error</errorDescription></UPnPError></detail>"
                                "</s:Fault></s:Body></s:Envelope>",
                          "500 Internal Server Error");
    }

    // What the next request of a kind ("GET" for the description, else the SOAP action) is
    // answered with; when none is queued, the default answer of a working gateway. An empty reply
    // holds the connection open, unanswered, until release_held; reset_reply resets it at once.
    void queue(std::string const& kind, std::string reply) { m_queued[kind].push_back(std::move(reply)); }

    // A reply that resets the connection instead of answering: the client reads a transport error.
    static std::string reset_reply() { return std::string(1, '\0'); }

    // Closes the held connections; their clients read an incomplete answer.
    void release_held()
    {
        for (auto const& c : m_held)
        {
            // The client may have gone already, so a failed shutdown must not stop the release of
            // the remaining connections.
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        m_held.clear();
    }

    // Search answers leave from this socket, whose port the system chose, and not from port 1900.
    udp::endpoint answer_endpoint() const { return m_answer_socket.local_endpoint(); }

    // Sends a datagram from the gateway's address, as an unsolicited advertisement.
    void send_datagram(std::string const& datagram, udp::endpoint const& to)
    {
        // This overload throws on failure; when called from receive_search, the exception leaves
        // through the io_context's run.
        m_answer_socket.send_to(boost::asio::buffer(datagram), to);
    }

    // The requests of one kind, whole: head and body.
    std::vector<std::string> requests(std::string const& kind) const
    {
        std::vector<std::string> r;
        for (auto const& [k, request] : received)
            if (k == kind) r.push_back(request);
        return r;
    }

    // Answered to every search, in order, to the searching socket.
    std::vector<std::string> ssdp_answers;
    std::vector<search> searches;
    // (kind, request) in arrival order.
    std::vector<std::pair<std::string, std::string>> received;

private:
    // Kept alive by the handlers that capture it, or by m_held. The buffer and the reply live here
    // because the asynchronous operations refer to them without copying.
    struct connection
    {
        explicit connection(boost::asio::io_context& ioc) : socket(ioc) {}
        tcp::socket socket;
        std::string buffer;
        std::string reply;
    };

    // For a header Soapaction: "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" the
    // kind is AddPortMapping, the text between the hash and the closing quote. The header name is
    // matched with exactly this capitalisation; a request that fits neither form is "?".
    static std::string kind_of(std::string const& head)
    {
        if (head.rfind("GET ", 0) == 0) return "GET";
        auto const at = head.find("Soapaction: \"");
        if (at == std::string::npos) return "?";
        auto const hash = head.find('#', at);
        // If no hash was found, this search starts at npos and finds nothing either, so both
        // results can be checked together below.
        auto const end = head.find('"', hash);
        if (hash == std::string::npos || end == std::string::npos) return "?";
        return head.substr(hash + 1, end - hash - 1);
    }

    std::string default_reply(std::string const& kind) const
    {
        if (kind == "GET") return http_reply(description());
        if (kind == "GetExternalIPAddress")
            return soap_reply(kind, std::string("<NewExternalIPAddress>") + external_ip + "</NewExternalIPAddress>");
        // Any other kind, "?" included, gets a success response without arguments.
        return soap_reply(kind);
    }

    void accept()
    {
        auto c = std::make_shared<connection>(m_ioc);
        m_acceptor.async_accept(c->socket, [this, c](boost::system::error_code const& ec) {
            if (ec) return;
            read_head(c);
            // Accepting again straight away lets a new connection be served while earlier ones are
            // still being read or held.
            accept();
        });
    }

    void read_head(std::shared_ptr<connection> const& c)
    {
        // The read may go past the blank line, so the buffer can already hold some or all of the
        // body; head_size counts only up to the end of the blank line.
        boost::asio::async_read_until(c->socket, boost::asio::dynamic_buffer(c->buffer), "\r\n\r\n",
                                      [this, c](boost::system::error_code const& ec, std::size_t head_size) {
                                          if (ec) return;
                                          read_body(c, head_size);
                                      });
    }

    void read_body(std::shared_ptr<connection> const& c, std::size_t head_size)
    {
        std::size_t length = 0;
        auto const at = c->buffer.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". A match beyond the head belongs to the body and
        // is ignored, and without the header the body counts as empty.
        if (at != std::string::npos && at < head_size) length = std::stoul(c->buffer.substr(at + 16));
        std::size_t const whole = head_size + length;
        // With a head of 200 bytes, a length of 50 and 230 bytes buffered, whole is 250 and 20 are
        // missing. If everything has arrived, 0 are missing and the read completes without waiting
        // for more.
        std::size_t const missing = c->buffer.size() < whole ? whole - c->buffer.size() : 0;
        boost::asio::async_read(c->socket, boost::asio::dynamic_buffer(c->buffer),
                                boost::asio::transfer_exactly(missing),
                                [this, c, whole](boost::system::error_code const& ec, std::size_t) {
                                    if (ec) return;
                                    c->buffer.resize(whole);
                                    reply(c);
                                });
    }

    void reply(std::shared_ptr<connection> const& c)
    {
        std::string const kind = kind_of(c->buffer);
        // Recorded before the answer is chosen, so requests that end up held or reset are counted
        // too.
        received.emplace_back(kind, c->buffer);
        auto& waiting = m_queued[kind];
        if (waiting.empty())
        {
            c->reply = default_reply(kind);
        }
        else
        {
            c->reply = std::move(waiting.front());
            waiting.pop_front();
        }
        // Only a queued reply can be empty, since the default ones always carry a status line.
        if (c->reply.empty())
        {
            // This reference keeps the socket open; without it the connection would be destroyed,
            // and so closed, once the handler returns.
            m_held.push_back(c);
            return;
        }
        if (c->reply == reset_reply())
        {
            // Closing with a zero linger sends a reset rather than the end of the stream.
            boost::system::error_code ignored;
            c->socket.set_option(tcp::socket::linger(true, 0), ignored);
            c->socket.close(ignored);
            return;
        }
        // The handler's copy of c keeps the reply's bytes alive until they are written. The
        // shutdown then ends the stream, as the "Connection: close" header announced.
        boost::asio::async_write(c->socket, boost::asio::buffer(c->reply),
                                 [c](boost::system::error_code const&, std::size_t) {
                                     boost::system::error_code ignored;
                                     c->socket.shutdown(tcp::socket::shutdown_both, ignored);
                                 });
    }

    void receive_search()
    {
        // m_buffer and m_sender are shared by all receives, so only one may be pending at a time.
        m_ssdp.async_receive_from(boost::asio::buffer(m_buffer), m_sender,
                                  [this](boost::system::error_code const& ec, std::size_t n) {
                                      if (ec) return;
                                      std::string datagram(m_buffer.data(), n);
                                      // Other traffic to the group, such as NOTIFY advertisements,
                                      // is neither recorded nor answered.
                                      if (datagram.rfind("M-SEARCH", 0) == 0)
                                      {
                                          searches.push_back({datagram, m_sender, std::chrono::steady_clock::now()});
                                          for (std::string const& a : ssdp_answers) send_datagram(a, m_sender);
                                      }
                                      // Started only after the answers are sent, because the next
                                      // datagram overwrites m_sender.
                                      receive_search();
                                  });
    }

    boost::asio::io_context& m_ioc;
    // Declared before the acceptor and the answer socket, whose initializers read it.
    boost::asio::ip::address_v4 m_ip;
    tcp::acceptor m_acceptor;
    udp::socket m_ssdp;
    udp::socket m_answer_socket;
    std::array<char, 1500> m_buffer{};
    udp::endpoint m_sender;
    // Replies wait per kind, first in first out, so queueing for one action leaves the answers to
    // others alone.
    std::map<std::string, std::deque<std::string>> m_queued;
    std::vector<std::shared_ptr<connection>> m_held;
};

} // namespace quillon::test
