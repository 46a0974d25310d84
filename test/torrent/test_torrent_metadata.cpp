// Metadata handed to a torrent that has only its info-hashes: checked against them (v1 by SHA-1 or
// a truncated SHA-256, v2 by SHA-256), decoded and parsed under limits, refused on a conflict with
// another torrent of the session, else adopted. The info dictionaries are written by hand and
// hashed with OpenSSL.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer_fixture.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/hex.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/temp_folder.hpp"
#include "torrent/payload_torrents.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

// A one-file v1 info dictionary of two pieces.
std::string v1_info(std::string const& name = "m")
{
    return dict({{"length", num(20000)},
                 {"name", str(name)},
                 {"piece length", num(16384)},
                 {"pieces", str(std::string(40, 'p'))}});
}

sha1_hash sha1_of(std::string const& s) { return sha1_hash(openssl_sha1(s).data()); }
sha256_hash sha256_of(std::string const& s) { return sha256_hash(openssl_sha256(s).data()); }

struct metadata_fixture : peer_fixture
{
    temp_folder folder;
    std::vector<std::shared_ptr<aux::torrent>> torrents;

    metadata_fixture() : peer_fixture(default_disk_io_constructor) {}

    ~metadata_fixture()
    {
        loop.on_network_thread([&] {
            for (auto const& t : torrents) t->abort();
        });
        EXPECT_TRUE(wait_for([&] {
            for (auto const& t : torrents)
                if (t->has_storage()) return false;
            return true;
        }));
        loop.on_network_thread([&] { torrents.clear(); });
    }

    std::shared_ptr<aux::torrent> magnet(info_hash_t const& ih)
    {
        add_torrent_params p = magnet_params(ih);
        p.save_path = folder.path();
        torrents.push_back(add_torrent(ih, std::move(p)));
        return torrents.back();
    }

    bool set_metadata(std::shared_ptr<aux::torrent> const& t, std::string const& buffer)
    {
        bool ok = false;
        loop.on_network_thread([&] { ok = t->set_metadata(buffer); });
        return ok;
    }

    // The messages of the alerts of one type, with their error's text.
    std::vector<std::string> messages(int type)
    {
        std::vector<std::string> out;
        for (auto const& a : pop_alerts())
            if (a.type == type) out.push_back(a.message + " " + a.error.message());
        return out;
    }
};

bool any_line_contains(std::vector<std::string> const& lines, std::string const& text)
{
    for (auto const& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(torrent_metadata, buffers_matching_the_info_hashes_are_adopted)
{
    auto const v2 = make_v2_torrent(40000, 16384, false);
    std::string const v2_info(v2.ti->info_section_bytes().data(), v2.ti->info_section_bytes().size());
    struct row
    {
        char const* name;
        info_hash_t hashes;
        std::string buffer;
    };
    std::vector<row> const rows = {
        {"v1 by SHA-1", info_hash_t(sha1_of(v1_info())), v1_info()},
        {"v1 slot holding a truncated SHA-256", info_hash_t(sha1_hash(sha256_of(v1_info()).data())), v1_info()},
        {"v2 by SHA-256", info_hash_t(sha256_of(v2_info)), v2_info},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        metadata_fixture f;
        auto const t = f.magnet(r.hashes);
        EXPECT_TRUE(f.set_metadata(t, r.buffer));
        bool valid = false;
        f.loop.on_network_thread([&] { valid = t->valid_metadata(); });
        EXPECT_TRUE(valid);
        EXPECT_EQ(f.messages(metadata_received_alert::alert_type).size(), 1u);
        // A second dictionary is refused: the torrent has one.
        EXPECT_FALSE(f.set_metadata(t, r.buffer));
    }
}

// Handles read the info-hashes on their own threads while the network thread replaces them with
// the metadata's: every read sees one whole value, the old or the new.
TEST(torrent_metadata, info_hashes_read_elsewhere_are_never_torn)
{
    info_hash_t const before(sha1_hash(sha256_of(v1_info()).data()));
    info_hash_t const after(sha1_of(v1_info()));
    metadata_fixture f;
    auto const t = f.magnet(before);
    std::atomic<bool> adopted{false};
    int torn = 0;
    std::thread reader([&] {
        for (int i = 0; i < 1000000 && !adopted.load(); ++i)
        {
            info_hash_t const seen = t->info_hashes();
            if (seen != before && seen != after) ++torn;
        }
    });
    EXPECT_TRUE(f.set_metadata(t, v1_info()));
    adopted = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(t->info_hashes(), after);
}

// Each alert shows the torrent's name as it is when the alert is posted: within one batch of
// alerts, the one posted as the metadata arrives names the torrent as the metadata does, though an
// earlier one named it by its info-hash.
TEST(torrent_metadata, an_alert_posted_after_the_metadata_shows_its_name)
{
    std::string const info = v1_info("named");
    info_hash_t const hashes(sha1_of(info));
    metadata_fixture f;
    auto const t = f.magnet(hashes);
    f.pop_alerts();
    std::vector<std::pair<int, std::string>> names;
    f.loop.on_network_thread([&] {
        t->alerts().emplace_alert<torrent_paused_alert>(t->alert_origin());
        EXPECT_TRUE(t->set_metadata(info));
        std::vector<alert*> all;
        f.ses().alerts().get_all(all);
        for (alert* a : all)
        {
            bool const looked_at =
                a->type() == torrent_paused_alert::alert_type || a->type() == metadata_received_alert::alert_type;
            if (auto const* ta = dynamic_cast<torrent_alert const*>(a); ta && looked_at)
                names.emplace_back(a->type(), ta->torrent_name());
        }
    });
    std::vector<std::pair<int, std::string>> const expected{
        {torrent_paused_alert::alert_type, to_hex({hashes.v1.data(), hashes.v1.size()})},
        {metadata_received_alert::alert_type, "named"}};
    EXPECT_EQ(names, expected);
}

TEST(torrent_metadata, refusals_and_failures)
{
    // Nested lists: 201 levels fail decoding, 150 pass it and fail parsing.
    auto const nested = [](int depth) {
        return "d6:nested" + std::string(std::size_t(depth - 1), 'l') + std::string(std::size_t(depth - 1), 'e') + "e";
    };
    struct row
    {
        char const* name;
        std::string buffer;
        info_hash_t hashes;
        char const* alert;
        bool paused_with_error;
    };
    std::vector<row> const rows = {
        {"wrong hash", v1_info(), info_hash_t(sha1_of("other")), "mismatching info-hash", false},
        {"depth 201", nested(201), info_hash_t(sha1_of(nested(201))), "depth", true},
        {"depth 150", nested(150), info_hash_t(sha1_of(nested(150))), "", true},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        metadata_fixture f;
        auto const t = f.magnet(r.hashes);
        f.pop_alerts();
        EXPECT_FALSE(f.set_metadata(t, r.buffer));
        EXPECT_TRUE(any_line_contains(f.messages(metadata_failed_alert::alert_type), r.alert));
        bool valid = true;
        bool paused = false;
        error_code error;
        f.loop.on_network_thread([&] {
            valid = t->valid_metadata();
            paused = t->is_torrent_paused();
            error = t->error();
        });
        EXPECT_FALSE(valid);
        EXPECT_EQ(paused, r.paused_with_error);
        if (r.paused_with_error)
            EXPECT_EQ(error.message(), "invalid metadata received from swarm");
        else
            EXPECT_FALSE(error);
    }
}

TEST(torrent_metadata, a_dictionary_another_torrent_holds_stops_both)
{
    metadata_fixture f;
    // The other torrent is known by the SHA-1 of the dictionary; this one by its truncated SHA-256,
    // so the dictionary passes this torrent's check and names the other.
    auto const other = f.magnet(info_hash_t(sha1_of(v1_info())));
    auto const t = f.magnet(info_hash_t(sha1_hash(sha256_of(v1_info()).data())));
    f.pop_alerts();
    EXPECT_TRUE(f.set_metadata(t, v1_info()));
    EXPECT_EQ(f.messages(torrent_conflict_alert::alert_type).size(), 1u);
    f.loop.on_network_thread([&] {
        EXPECT_FALSE(t->valid_metadata());
        for (auto const& x : {t, other})
        {
            EXPECT_EQ(x->error().message(), "torrent already exists in session");
            EXPECT_TRUE(x->is_torrent_paused());
        }
    });
}

} // namespace
} // namespace quillon::test
