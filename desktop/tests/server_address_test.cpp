#include "state/server_address.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kivo {
namespace {

constexpr const char* empty_text = "Indiquez l\u2019adresse Web de votre institution.";
constexpr const char* invalid = "Adresse de serveur invalide.";
constexpr const char* not_plain_https = "Utilisez une adresse HTTPS sans identifiant, param\u00e8tre ni fragment.";

struct Case {
    std::string text;
    // The address text and label when accepted, else the sentence.
    std::optional<std::string> address;
    std::string label_or_error;
};

TEST(ServerAddress, NormalFormAndSentences)
{
    const Case cases[] = {
        // Nothing but white space, ASCII or Unicode.
        {"", std::nullopt, empty_text},
        {" \t\r\n\v\f ", std::nullopt, empty_text},
        {"\u00a0\u2003\u2028\u3000\u0085", std::nullopt, empty_text},
        // Trimmed at both ends, including white space the URL parser alone would not remove.
        {"  host.example \n", "https://host.example/", "host.example"},
        {"\u00a0\u202fhost.example\u2029\u3000", "https://host.example/", "host.example"},
        // The path is dropped and the host lower-cased.
        {"HOST.example/App/Page", "https://host.example/", "host.example"},
        {"host.example:8443", "https://host.example:8443/", "host.example:8443"},
        {"https://host.example:443/x", "https://host.example/", "host.example"},
        {"HTTPS://Host.Example", "https://host.example/", "host.example"},
        {"https://host.example/a/b/", "https://host.example/", "host.example"},
        // An empty user-info part leaves no credentials.
        {"@host.example", "https://host.example/", "host.example"},
        {":@host.example", "https://host.example/", "host.example"},
        // Hosts in their standard forms; a trailing dot makes another server.
        {"[::1]:8443", "https://[::1]:8443/", "[::1]:8443"},
        {"https://[2001:DB8:0:0:0:0:0:1]/", "https://[2001:db8::1]/", "[2001:db8::1]"},
        {"0x7f.1", "https://127.0.0.1/", "127.0.0.1"},
        {"B\u00fccher.example", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"host.example.", "https://host.example./", "host.example."},
        // Internationalised names: no DNS hyphen or length rule, current Unicode data, and ASCII
        // labels starting with "xn--" checked as Punycode.
        {"ab--c.m\u00fcnchen.de", "https://ab--c.xn--mnchen-3ya.de/", "ab--c.xn--mnchen-3ya.de"},
        {"-x.m\u00fcnchen.de", "https://-x.xn--mnchen-3ya.de/", "-x.xn--mnchen-3ya.de"},
        {"m\u00fcnchen-.de", "https://xn--mnchen--n2a.de/", "xn--mnchen--n2a.de"},
        {std::string(64, 'a') + ".m\u00fcnchen.de", "https://" + std::string(64, 'a') + ".xn--mnchen-3ya.de/",
         std::string(64, 'a') + ".xn--mnchen-3ya.de"},
        {"\u00fc" + std::string(70, 'a') + ".de", "https://xn--" + std::string(70, 'a') + "-tgh.de/",
         "xn--" + std::string(70, 'a') + "-tgh.de"},
        {"\u1e9e.de", "https://xn--zca.de/", "xn--zca.de"},
        {"\U0001FAE8.com", "https://xn--929h.com/", "xn--929h.com"},
        {"XN--Mnchen-3ya.DE", "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
        {"xn--pokxncvks.example", std::nullopt, invalid},
        {"xn--.example", std::nullopt, invalid},
        // Any scheme but https, credentials, a query or a fragment, even empty.
        {"http://host.example", std::nullopt, not_plain_https},
        {"ftp://host.example", std::nullopt, not_plain_https},
        {"kivo-local://localhost/", std::nullopt, not_plain_https},
        {"user@host.example", std::nullopt, not_plain_https},
        {"user:secret@host.example", std::nullopt, not_plain_https},
        {":secret@host.example", std::nullopt, not_plain_https},
        {"host.example?x=1", std::nullopt, not_plain_https},
        {"host.example/?", std::nullopt, not_plain_https},
        {"host.example#top", std::nullopt, not_plain_https},
        {"https://host.example#", std::nullopt, not_plain_https},
        // Texts that are no absolute URL.
        {"https:host.example", std::nullopt, invalid},
        {"host.example/?next=https://other.example", std::nullopt, invalid},
        {"https://", std::nullopt, invalid},
        {"host name.example", std::nullopt, invalid},
        {"host.example:65536", std::nullopt, invalid},
        {"host.example:port", std::nullopt, invalid},
        {"[::1", std::nullopt, invalid},
        {"\xff\xfehost.example", std::nullopt, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        const auto result = normalize_server_address(c.text);
        if (c.address) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->href(), *c.address);
            EXPECT_EQ(server_display_label(*result), c.label_or_error);
            // The normal form is a fixed point: a stored address text survives start-up.
            const auto again = normalize_server_address(result->href());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->href(), *c.address);
        } else {
            ASSERT_FALSE(result.has_value()) << result->href();
            EXPECT_EQ(result.error(), c.label_or_error);
        }
    }
}

TEST(ServerAddress, SpellingsOfOneServerShareOneAddressText)
{
    const char* spellings[] = {"host.example", "HOST.EXAMPLE", "https://host.example:443", "host.example/duziza/app/",
                               " https://Host.Example:443/x/y "};
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        const auto address = normalize_server_address(spelling);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->href(), "https://host.example/");
    }
}

TEST(ServerAddress, NormalFormHasOnlySchemeHostPortAndRootPath)
{
    const auto address = normalize_server_address("host.example:8443/a/b");
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->scheme(), "https");
    EXPECT_EQ(address->pathname(), "/");
    EXPECT_FALSE(address->query().has_value());
    EXPECT_FALSE(address->fragment().has_value());
    EXPECT_EQ(address->port_number(), 8443);
    // The discovery route lands directly under the server's root.
    const auto discovery = url::parse("mobile/setup/", &*address);
    ASSERT_TRUE(discovery.has_value());
    EXPECT_EQ(discovery->href(), "https://host.example:8443/mobile/setup/");
}

TEST(ServerAddress, LabelOfAnAddressWithoutHostIsTheWholeText)
{
    const auto address = url::parse("mailto:someone@host.example");
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(server_display_label(*address), "mailto:someone@host.example");
}

} // namespace
} // namespace kivo
