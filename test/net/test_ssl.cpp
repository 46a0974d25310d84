// Which names a peer certificate is issued to, and whether one of them names a torrent.
#include "quillon/aux/ssl.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/test_certificates.hpp"

namespace quillon {
namespace {

// The BIO reads pem in place without copying it, so the text must stay alive while it is parsed;
// the certificate returned does not refer to it. Text that does not parse gives a null pointer,
// which callers have to check.
std::unique_ptr<X509, decltype(&X509_free)> parse(std::string const& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free};
}

TEST(ssl, a_certificate_names_the_torrent_by_an_alternative_name_or_its_common_name)
{
    struct row
    {
        char const* common_name;
        char const* alt_names; // null: no alternative names
        bool match;
        // The names in the order they are looked at, alternatives first and the common name last,
        // joined by " | n: ". A match does not cut the list short: "DNS:*" matches, and "other" is
        // still listed.
        char const* seen;
    };
    row const rows[] = {
        {"other", "DNS:*", true, "* | n: other"},
        {"other", "DNS:torrent", true, "torrent | n: other"},
        {"other", "DNS:torrent2,DNS:torren", false, "torrent2 | n: torren | n: other"},
        {"torrent", "DNS:other", true, "other | n: torrent"},
        {"*", nullptr, true, "*"},
        {"Torrent", nullptr, false, "Torrent"},
        // Only DNS names count among the alternatives.
        {"other", "IP:127.0.0.1,email:torrent@x", false, "other"},
    };
    // Signs the certificates of all rows; one is enough because names_match is given names to
    // compare and no chain.
    test::test_certificate const ca("quillon test CA", nullptr);
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::string(r.common_name) + " / " + (r.alt_names ? r.alt_names : "-"));
        auto const cert = parse(test::test_certificate(r.common_name, r.alt_names, &ca).pem().certificate);
        ASSERT_TRUE(cert);
        std::string seen;
        EXPECT_EQ(aux::ssl::names_match(cert.get(), "torrent", seen), r.match);
        EXPECT_EQ(seen, r.seen);
    }
}

} // namespace
} // namespace quillon
