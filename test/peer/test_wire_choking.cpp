// Whether a scripted peer on 127.0.0.1 that says INTERESTED is unchoked while the torrent has no
// unchoke slot to give: only a connection exempt from the slots is, by its own classes, by having
// none, or by its torrent's classes.
#include <string>

#include "peer/bt_fixture.hpp"
#include "peer/end_mark.hpp"
#include "quillon/aux/peer_class.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

constexpr char id_unchoke = 1;

TEST(wire_choking, an_interested_peer_exempt_from_the_unchoke_slots_is_unchoked_without_one)
{
    enum class exemption
    {
        none,
        no_class,
        own_class,
        torrent_class
    };
    struct row
    {
        char const* name;
        exemption how;
    };
    for (row const& r : {row{"a class of its own", exemption::none}, row{"no class at all", exemption::no_class},
                         row{"a class of its own that ignores slots", exemption::own_class},
                         row{"its torrent's class ignores slots", exemption::torrent_class}})
    {
        SCOPED_TRACE(r.name);
        bt_fixture f;
        settings_pack p;
        p.set_int(settings_pack::unchoke_slots_limit, 0);
        f.apply(p);
        raw_peer peer;
        auto const c = f.connected_to(peer);
        f.loop.on_network_thread([&] {
            aux::peer_class_pool& pool = f.ses().peer_classes();
            // The session's "local" class, which a loopback peer is in, ignores the slots itself.
            while (c->num_classes() > 0) c->remove_class(pool, c->class_at(0));
            if (r.how == exemption::no_class) return;
            peer_class_t const own = pool.new_peer_class("own");
            pool.at(own)->ignore_unchoke_slots = r.how == exemption::own_class;
            c->add_class(pool, own);
            pool.decref(own);
            if (r.how == exemption::torrent_class)
            {
                // A limit gives the torrent a class of its own.
                f.t->set_upload_limit(100000);
                pool.at(f.t->peer_class())->ignore_unchoke_slots = true;
            }
        });

        peer.write(message("\x02"));
        ASSERT_TRUE(f.wait_for([&] { return c->is_peer_interested(); }));
        f.loop.on_network_thread([&] { write_end_mark(*c); });
        bool unchoked = false;
        for (std::string const& m : messages_until_end_mark(peer)) unchoked = unchoked || m[0] == id_unchoke;
        EXPECT_EQ(unchoked, r.how != exemption::none);
    }
}

} // namespace
} // namespace quillon::test
