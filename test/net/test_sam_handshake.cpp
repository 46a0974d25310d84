// The SAM 3.1 exchange byte for byte, without a socket.
#include "quillon/aux/sam_handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "net/net_test_support.hpp"
#include "quillon/i2p_error.hpp"

namespace quillon {
namespace {

using aux::handshake_step;
using aux::sam_handshake;
using command = sam_handshake::command;
namespace asio_error = boost::asio::error;

// Feeds scripted bridge replies to the sam_handshake state machine and compares what it writes,
// how much it reads and how it ends. A handshake first gets its command, session id and, where
// needed, a destination or name; then test::drive plays the bridge from HELLO on, or sam_lookup
// does so for a name lookup on a session that already exists. The machine works in steps: it hands
// out bytes to write or a buffer to fill, is told when that is done, and finally reports done with
// an error and a close flag. The last test calls the reply parser directly.
constexpr char sam_hello[] = "HELLO VERSION MIN=3.1 MAX=3.1\n";
constexpr char sam_hello_ok[] = "HELLO REPLY RESULT=OK VERSION=3.1\n";
constexpr char sam_session_id[] = "0123456789abcdef0123456789abcdef01234567";

// The codes used below are 1 for a reply of the wrong form, 2 to 8 for the refusals the bridge
// names, and 9 for a RESULT that is not recognised.
error_code sam_error(int code) { return error_code(code, i2p_category()); }

sam_handshake sam_with(command c)
{
    sam_handshake h;
    h.set_command(c);
    h.set_session_id(sam_session_id);
    return h;
}

TEST(sam_handshake, commands_byte_for_byte)
{
    sam_handshake create = sam_with(command::create_session);
    auto r =
        test::drive(create, test::test_net, std::string(sam_hello_ok) + "SESSION STATUS RESULT=OK DESTINATION=abc~\n");
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.written, std::string(sam_hello)
                             + "SESSION CREATE STYLE=STREAM ID=0123456789abcdef0123456789abcdef01234567 "
                               "DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=3 "
                               "outbound.quantity=3 inbound.length=3 outbound.length=3 inbound.lengthVariance=0 "
                               "outbound.lengthVariance=0\n");
    EXPECT_EQ(create.destination(), "abc~");
    EXPECT_TRUE(create.buffer().empty());
    EXPECT_EQ(std::string(sam_hello).size(), 30u);

    sam_handshake tuned = sam_with(command::create_session);
    // The six numbers are, in order, inbound and outbound quantity, inbound and outbound length,
    // and the two length variances, which may be negative, as the -1 here.
    tuned.set_session_options({1, 2, 4, 5, -1, 7});
    r = test::drive(tuned, test::test_net, std::string(sam_hello_ok) + "SESSION STATUS RESULT=OK\n");
    EXPECT_NE(r.written.find("inbound.quantity=1 outbound.quantity=2 inbound.length=4 outbound.length=5 "
                             "inbound.lengthVariance=-1 outbound.lengthVariance=7\n"),
              std::string::npos);

    // The peer's first bytes after the status line stay unread.
    sam_handshake connect = sam_with(command::connect);
    connect.set_destination("AAAA~-=zz09");
    r = test::drive(connect, test::test_net, std::string(sam_hello_ok) + "STREAM STATUS RESULT=OK\npeer bytes");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.written, std::string(sam_hello) + "STREAM CONNECT ID=" + sam_session_id + " DESTINATION=AAAA~-=zz09\n");
    // The reply to HELLO is 34 bytes without the terminating zero that sizeof counts, and the
    // status line is 24, so 58 are consumed and "peer bytes" is left for whoever reads the stream
    // next.
    EXPECT_EQ(r.consumed, sizeof(sam_hello_ok) - 1 + 24);

    sam_handshake accept = sam_with(command::accept);
    r = test::drive(accept, test::test_net,
                    std::string(sam_hello_ok) + "STREAM STATUS RESULT=OK\ncaller dest FROM_PORT=0\npeer bytes");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.written, std::string(sam_hello) + "STREAM ACCEPT ID=" + sam_session_id + "\n");
    // The line naming the caller is taken whole, without parsing.
    EXPECT_EQ(accept.destination(), "caller dest FROM_PORT=0");
    // An accept reads one line more than a connect, the one that names the caller, and its command
    // has then changed from accept to incoming.
    EXPECT_EQ(accept.get_command(), command::incoming);
    EXPECT_FALSE(r.starved);
    // The status line and the caller's line are 24 bytes each with their line feeds, which makes
    // 34 + 24 + 24 = 82.
    EXPECT_EQ(r.consumed, sizeof(sam_hello_ok) - 1 + 24 + 24);

    // None and name lookup end after HELLO.
    for (command c : {command::none, command::name_lookup})
    {
        sam_handshake h = sam_with(c);
        r = test::drive(h, test::test_net, "HELLO REPLY\n");
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.written, sam_hello);
    }
}

// Runs a name lookup on a handshake whose session exists, against the bridge's reply.
test::handshake_run sam_lookup(sam_handshake& h, std::string_view reply)
{
    test::handshake_run r;
    // start_name_lookup goes straight to the NAMING command, with no HELLO before it, as an open
    // session is past that point.
    auto step = h.start_name_lookup();
    // The guard bounds the number of steps, so a handshake that never reports done cannot hang the
    // test here.
    for (int guard = 0; guard < 100000 && step.what != handshake_step::action::done; ++guard)
    {
        if (step.what == handshake_step::action::write)
        {
            r.written.append(step.bytes.data(), step.bytes.size());
            step = h.on_written();
            continue;
        }
        // A script that runs out is recorded in starved and ends the run with no error set, since
        // the handshake itself has not finished.
        if (r.consumed + step.bytes.size() > reply.size())
        {
            r.starved = true;
            return r;
        }
        std::copy_n(reply.data() + r.consumed, step.bytes.size(), step.bytes.data());
        r.consumed += step.bytes.size();
        step = h.on_read();
    }
    r.error = step.error;
    r.close_after = step.close_after_handler;
    return r;
}

TEST(sam_handshake, reply_lines)
{
    // A reply must open with the two expected words, in upper case and one blank apart; otherwise
    // the error is 1 and the connection is to be closed. A refusal in a well-formed line gives its
    // own code and asks for no close. An unknown RESULT gives 9, which is why OK with a carriage
    // return attached fails. Of several RESULT pairs the last one counts, and a line in which none
    // is found passes as success, which is what the unclosed quote and the extra blank bring
    // about.
    struct
    {
        char const* what;
        command cmd;
        // When set, a good HELLO reply goes ahead of the line, so that the line answers the
        // command itself.
        bool after_hello;
        char const* reply;
        error_code error;
        bool closed;
        char const* destination;
        char const* name;
    } const cases[] = {
        {"two words alone", command::none, false, "HELLO REPLY\n", {}, false, "dest", "asked"},
        {"unsupported version", command::none, false, "HELLO REPLY RESULT=NOVERSION\n", sam_error(9), false, "dest",
         "asked"},
        {"wrong second word", command::none, false, "HELLO STATUS RESULT=OK\n", sam_error(1), true, "dest", "asked"},
        {"two blanks between the words", command::none, false, "HELLO  REPLY RESULT=OK\n", sam_error(1), true, "dest",
         "asked"},
        {"lower case word", command::none, false, "hello REPLY\n", sam_error(1), true, "dest", "asked"},
        {"carriage return stays in the last value", command::none, false, "HELLO REPLY RESULT=OK\r\n", sam_error(9),
         false, "dest", "asked"},
        {"cannot reach peer, message follows", command::connect, true,
         "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no route\"\n", sam_error(2), false, "dest", "asked"},
        {"i2p error", command::connect, true, "STREAM STATUS RESULT=I2P_ERROR\n", sam_error(3), false, "dest", "asked"},
        {"invalid key", command::connect, true, "STREAM STATUS RESULT=INVALID_KEY\n", sam_error(4), false, "dest",
         "asked"},
        {"invalid id", command::accept, true, "STREAM STATUS RESULT=INVALID_ID\n", sam_error(5), false, "dest",
         "asked"},
        {"timeout", command::connect, true, "STREAM STATUS RESULT=TIMEOUT\n", sam_error(6), false, "dest", "asked"},
        {"duplicated id", command::create_session, true, "SESSION STATUS RESULT=DUPLICATED_ID\n", sam_error(8), false,
         "dest", "asked"},
        {"a later RESULT overrides",
         command::connect,
         true,
         "STREAM STATUS RESULT=TIMEOUT RESULT=OK\n",
         {},
         false,
         "dest",
         "asked"},
        {"quoted value, then RESULT", command::connect, true, "STREAM STATUS MESSAGE=\"a b=c\" RESULT=TIMEOUT\n",
         sam_error(6), false, "dest", "asked"},
        {"unclosed quote runs to the end",
         command::connect,
         true,
         "STREAM STATUS MESSAGE=\"a RESULT=TIMEOUT\n",
         {},
         false,
         "dest",
         "asked"},
        {"extra blank hides the key",
         command::connect,
         true,
         "STREAM STATUS  RESULT=TIMEOUT\n",
         {},
         false,
         "dest",
         "asked"},
        {"VALUE and DESTINATION taken from any reply",
         command::create_session,
         true,
         "SESSION STATUS RESULT=OK DESTINATION=mine VALUE=v\n",
         {},
         false,
         "mine",
         "v"},
        {"status to a connect in place of HELLO's", command::connect, false, "STREAM STATUS RESULT=OK\n", sam_error(1),
         true, "dest", "asked"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        sam_handshake h = sam_with(c.cmd);
        // Both values are set beforehand, so that a reply without DESTINATION or VALUE can be seen
        // to leave them alone.
        h.set_destination("dest");
        h.set_name_lookup("asked");
        std::string script = c.reply;
        if (c.after_hello) script = std::string(sam_hello_ok) + script;
        auto const r = test::drive(h, test::test_net, script);
        EXPECT_FALSE(r.starved);
        EXPECT_EQ(r.error, c.error) << r.error.message();
        EXPECT_EQ(r.close_after, c.closed);
        EXPECT_EQ(h.destination(), c.destination);
        EXPECT_EQ(h.name_lookup(), c.name);
        // A refusal keeps the line it read.
        if (c.error && !c.closed)
        {
            EXPECT_FALSE(h.buffer().empty());
        }
    }
    EXPECT_EQ(sam_error(9).message(), "unknown error");
}

TEST(sam_handshake, name_lookups_on_an_open_session)
{
    struct
    {
        char const* name;
        char const* reply;
        error_code error;
        // A VALUE in the reply replaces the name that was asked for; without one, or on an error,
        // the asked name stays.
        char const* result;
    } const cases[] = {
        {"x.i2p", "NAMING REPLY RESULT=OK NAME=x.i2p VALUE=dest~\n", {}, "dest~"},
        {"ME", "NAMING REPLY RESULT=OK NAME=ME\n", {}, "ME"},
        {"gone.i2p", "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=gone.i2p\n", sam_error(7), "gone.i2p"},
        {"x.i2p", "SESSION STATUS RESULT=OK\n", sam_error(1), "x.i2p"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.reply);
        sam_handshake h = sam_with(command::create_session);
        h.set_name_lookup(c.name);
        auto const r = sam_lookup(h, c.reply);
        EXPECT_EQ(r.written, std::string("NAMING LOOKUP NAME=") + c.name + "\n");
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(h.name_lookup(), c.result);
    }
}

TEST(sam_handshake, command_length_limit_and_outside_text)
{
    // "STREAM CONNECT ID=<40> DESTINATION=" is 71 bytes and the line feed one more.
    std::size_t const fixed = 18 + 40 + 13 + 1;
    // With fixed at 72, a destination of 951 gives a 1023-byte command, which is still accepted,
    // and one of 952 gives 1024, which is refused before any of it is written.
    for (std::size_t length : {std::size_t(1023), std::size_t(1024)})
    {
        SCOPED_TRACE(length);
        sam_handshake h = sam_with(command::connect);
        h.set_destination(std::string(length - fixed, 'A'));
        auto const r = test::drive(h, test::test_net, std::string(sam_hello_ok) + "STREAM STATUS RESULT=OK\n");
        if (length == 1023)
        {
            EXPECT_FALSE(r.error);
            EXPECT_EQ(r.written.size(), 30 + length);
        }
        else
        {
            EXPECT_EQ(r.error, asio_error::message_size);
            EXPECT_TRUE(r.close_after);
            EXPECT_EQ(r.written, sam_hello);
            EXPECT_TRUE(h.buffer().empty());
        }
    }

    // Text from trackers, peers and URLs never adds options or commands.
    for (char const* destination : {"a b", "a\nSTREAM ACCEPT", "abc/", "a+b", "a\"", "a\r"})
    {
        // Each entry holds a character outside I2P's base64 alphabet, which has - and ~ in place
        // of + and /. A blank would start another option and a line feed another command, so the
        // text is checked before the command is written, and HELLO is all that has gone out.
        SCOPED_TRACE(destination);
        sam_handshake h = sam_with(command::connect);
        h.set_destination(destination);
        auto const r = test::drive(h, test::test_net, std::string(sam_hello_ok) + "STREAM STATUS RESULT=OK\n");
        EXPECT_EQ(r.error, asio_error::invalid_argument);
        EXPECT_EQ(r.written, sam_hello);
    }
    for (char const* name : {"a b.i2p", "x.i2p\nSTREAM", "q\"", "tab\t", "del\x7f", ""})
    {
        SCOPED_TRACE(name);
        sam_handshake h = sam_with(command::create_session);
        h.set_name_lookup(name);
        auto const r = sam_lookup(h, "NAMING REPLY RESULT=OK VALUE=d\n");
        bool const fine = std::string_view(name).empty();
        EXPECT_EQ(r.error, fine ? error_code() : error_code(asio_error::invalid_argument));
        EXPECT_EQ(r.written.empty(), !fine);
        // An invalid name fails that lookup alone: no close is asked for, so the open session can
        // keep its connection.
        EXPECT_FALSE(r.close_after);
    }
}

TEST(sam_handshake, reply_lines_are_read_to_their_end_up_to_a_bound)
{
    // Several kilobytes are read byte by byte.
    sam_handshake ok = sam_with(command::none);
    auto r = test::drive(ok, test::test_net, "HELLO REPLY MESSAGE=" + std::string(8000, 'm') + " RESULT=OK\n");
    EXPECT_FALSE(r.error);
    // The 31 are 20 bytes ahead of the padding and 11 after it, line feed included.
    EXPECT_EQ(r.consumed, 8000 + 31u);

    sam_handshake endless = sam_with(command::none);
    r = test::drive(endless, test::test_net, "HELLO REPLY " + std::string(20000, 'm') + "\n");
    EXPECT_EQ(r.error, sam_error(1));
    EXPECT_TRUE(r.close_after);
    // Reading stops at exactly max_reply_line although the line feed comes later, so a line
    // without an end cannot make the handshake read on forever.
    EXPECT_EQ(r.consumed, sam_handshake::max_reply_line);
}

TEST(sam_handshake, parse_sam_reply_splits_at_the_first_blank_and_equals_sign)
{
    auto const r =
        aux::parse_sam_reply("NAMING REPLY RESULT=OK NAME=\"a b\" VALUE=x=y DESTINATION=", "NAMING", "REPLY");
    EXPECT_TRUE(r.well_formed);
    EXPECT_EQ(r.result, 0);
    // The value keeps its own equals sign, since the pair was already split at the first. The
    // blank inside the quotes of NAME splits nothing either.
    EXPECT_EQ(r.value, "x=y");
    EXPECT_EQ(r.destination, "");
    EXPECT_FALSE(aux::parse_sam_reply("NAMING", "NAMING", "REPLY").well_formed);
    EXPECT_TRUE(aux::parse_sam_reply("NAMING REPLY", "NAMING", "REPLY").well_formed);
    // The second word has to match as a whole; a longer word that begins with it is refused.
    EXPECT_FALSE(aux::parse_sam_reply("NAMING REPLYX", "NAMING", "REPLY").well_formed);
    // A blank before the equals sign makes another key; an empty key ends the pairs.
    auto const bare = aux::parse_sam_reply("HELLO REPLY RESULT =OK", "HELLO", "REPLY");
    EXPECT_EQ(bare.result, 0);
    // Had the pairs after the empty key been read, TIMEOUT would have made the result 6.
    EXPECT_EQ(aux::parse_sam_reply("HELLO REPLY =x RESULT=TIMEOUT", "HELLO", "REPLY").result, 0);
}

} // namespace
} // namespace quillon
