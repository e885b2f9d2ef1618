// The URL library against the web-platform-tests URL data (kept unchanged in the shared test
// data folder) and this project's own cases in a file of the same shape, plus focused tests of
// form encoding, origins and the setters.

#include "url/form_urlencoded.hpp"
#include "url/host.hpp"
#include "url/percent_encoding.hpp"
#include "url/redact.hpp"
#include "url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "support/temp_dir.hpp"

namespace kivo::url {
namespace {

// Cases of the web-platform-tests data that expect an ASCII label starting with "xn--" to pass
// unchecked, by input, with why domain to ASCII refuses them: such a label must decode as
// Punycode to a non-empty, non-ASCII label that passes the UTS #46 validity criteria. They are
// checked to fail.
const std::map<std::string, std::string, std::less<>> ace_label_exceptions = {
    {"http://a.b.c.xn--pokxncvks", "decodes to U+3253 U+32CE ..., code points UTS #46 maps (not valid)"},
    {"http://10.0.0.xn--pokxncvks", "decodes to U+3253 U+32CE ..., code points UTS #46 maps (not valid)"},
    {"http://a.b.c.XN--pokxncvks", "decodes to U+3253 U+32CE ..., code points UTS #46 maps (not valid)"},
    {"http://a.b.c.Xn--pokxncvks", "decodes to U+3253 U+32CE ..., code points UTS #46 maps (not valid)"},
    {"http://10.0.0.XN--pokxncvks", "decodes to U+3253 U+32CE ..., code points UTS #46 maps (not valid)"},
    {"http://10.0.0.xN--pokxncvks", "decodes to U+3253 U+32CE ..., code points UTS #46 maps (not valid)"},
    {"file://xn--/p", "decodes to the empty label"},
    {"https://xn--/", "decodes to the empty label"},
};

// A copy of the text in a heap block of exactly its size, so that a read past its end is seen
// by AddressSanitizer.
class ExactBuffer {
public:
    explicit ExactBuffer(std::string_view text) : m_size(text.size()), m_data(new char[text.size()])
    {
        if (!text.empty())
            std::memcpy(m_data.get(), text.data(), text.size());
    }
    [[nodiscard]] std::string_view view() const { return {m_data.get(), m_size}; }

private:
    std::size_t m_size;
    std::unique_ptr<char[]> m_data;
};

std::optional<URL> parse_exact(std::string_view input, const URL* base)
{
    const ExactBuffer buffer(input);
    return parse(buffer.view(), base);
}

nlohmann::json read_json(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << file;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

struct RunResult {
    int ran = 0;
    int passed = 0;
    int excepted = 0;
};

// Checks one test object; returns the differences found, empty when it passes.
std::vector<std::string> check_case(const nlohmann::json& test)
{
    std::vector<std::string> differences;
    const std::string input = test.at("input").get<std::string>();
    const bool expect_failure = test.value("failure", false);

    std::optional<URL> base;
    if (test.contains("base") && !test.at("base").is_null()) {
        base = parse_exact(test.at("base").get<std::string>(), nullptr);
        if (!base) {
            if (!expect_failure)
                differences.push_back("base does not parse");
            return differences;
        }
    }
    const auto url = parse_exact(input, base ? &*base : nullptr);
    if (expect_failure) {
        if (url)
            differences.push_back("parses to " + url->href() + " where failure is expected");
        return differences;
    }
    if (!url) {
        differences.push_back("fails to parse");
        return differences;
    }
    auto compare = [&](const char* key, const std::string& actual) {
        if (!test.contains(key))
            return;
        const auto expected = test.at(key).get<std::string>();
        if (actual != expected)
            differences.push_back(std::string(key) + ": got \"" + actual + "\", expected \"" + expected + "\"");
    };
    compare("href", url->href());
    compare("origin", url->origin().serialize());
    compare("protocol", url->protocol());
    compare("username", url->username());
    compare("password", url->password());
    compare("host", url->host());
    compare("hostname", url->hostname());
    compare("port", url->port());
    compare("pathname", url->pathname());
    compare("search", url->search());
    compare("hash", url->hash());
    // The serialisation parses back to itself.
    if (auto again = parse_exact(url->href(), nullptr); !again || again->href() != url->href())
        differences.push_back("href does not parse back to itself");
    return differences;
}

RunResult run_data_file(const std::filesystem::path& file)
{
    RunResult result;
    const auto data = read_json(file);
    EXPECT_TRUE(data.is_array()) << file;
    for (const auto& item : data) {
        if (item.is_string())
            continue; // a section title
        const std::string input = item.at("input").get<std::string>();
        SCOPED_TRACE("input: " + input + (item.contains("base") && item.at("base").is_string()
                                              ? "  base: " + item.at("base").get<std::string>()
                                              : std::string()));
        ++result.ran;
        const auto exception = ace_label_exceptions.find(input);
        if (exception != ace_label_exceptions.end() && !item.value("failure", false)) {
            ++result.excepted;
            EXPECT_FALSE(parse_exact(input, nullptr).has_value()) << exception->second;
            continue;
        }
        const auto differences = check_case(item);
        if (differences.empty()) {
            ++result.passed;
            continue;
        }
        std::string message;
        for (const auto& difference : differences)
            message += "\n  " + difference;
        ADD_FAILURE() << "case fails:" << message;
    }
    std::cout << file.filename().string() << ": " << result.passed << " passed, " << result.excepted
              << " listed exceptions, of " << result.ran << " cases\n";
    return result;
}

TEST(Url, WebPlatformTestsData)
{
    const auto result = run_data_file(test::repo_dir() / "desktop" / "tests" / "data" / "wpt-urltestdata.json");
    EXPECT_GT(result.ran, 0);
    EXPECT_EQ(result.passed + result.excepted, result.ran);
}

TEST(Url, ProjectData)
{
    const auto result = run_data_file(test::repo_dir() / "desktop" / "tests" / "data" / "url_extra_urltestdata.json");
    EXPECT_GT(result.ran, 0);
    EXPECT_EQ(result.passed, result.ran);
}

TEST(Url, ParseWithoutBaseFailsForRelativeInput)
{
    EXPECT_FALSE(parse("mobile/setup/").has_value());
    EXPECT_FALSE(parse("").has_value());
    const auto base = parse("data:text/plain,x");
    ASSERT_TRUE(base);
    EXPECT_FALSE(parse("y", &*base).has_value()); // an opaque-path base takes only a fragment
    EXPECT_EQ(parse("#f", &*base)->href(), "data:text/plain,x#f");
}

TEST(Url, SerializeCanLeaveOutTheFragment)
{
    const auto url = parse("https://host/p?q#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->serialize(ExcludeFragment::Yes), "https://host/p?q");
    EXPECT_EQ(url->serialize(), "https://host/p?q#frag");
}

TEST(Url, SetPathnameReplacesThePathAndKeepsTheRest)
{
    struct Case {
        const char* input;
        const char* pathname;
        const char* expected;
    };
    const Case cases[] = {
        {"https://host:8443/App/Page?x=1#top", "/", "https://host:8443/?x=1#top"},
        {"https://host", "/", "https://host/"},
        {"https://host/a/b", "", "https://host/"},
        {"https://host/a", "c d/../e?#", "https://host/e%3F%23"},
        {"https://host/a", "\\x\\y", "https://host/x/y"},
        {"kivo-local://localhost/a", "b", "kivo-local://localhost/b"},
        {"non-special:/a", "", "non-special:/"},
        // An opaque path cannot be changed.
        {"mailto:x@example.com", "/", "mailto:x@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse(c.input);
        ASSERT_TRUE(url);
        url->set_pathname(c.pathname);
        EXPECT_EQ(url->href(), c.expected);
    }
}

TEST(Url, SetSearchAndHashEncodeAndClear)
{
    auto url = parse("https://host/p");
    ASSERT_TRUE(url);
    url->set_search("?kivo_app=duziza");
    EXPECT_EQ(url->href(), "https://host/p?kivo_app=duziza");
    url->set_search("a b'#");
    EXPECT_EQ(url->search(), "?a%20b%27%23");
    url->set_hash("#x y");
    EXPECT_EQ(url->hash(), "#x%20y");
    url->set_search("");
    url->set_hash("");
    EXPECT_EQ(url->href(), "https://host/p");
    EXPECT_FALSE(url->query().has_value());
    EXPECT_FALSE(url->fragment().has_value());

    // A non-special URL keeps "'" in its query.
    auto opaque = parse("kivo-vuvedud://open");
    ASSERT_TRUE(opaque);
    opaque->set_search("path='/x'");
    EXPECT_EQ(opaque->href(), "kivo-vuvedud://open?path='/x'");
}

TEST(Url, RedactKeepsWhereAPageIsAndHidesWhatItCarries)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"kivo-app://localhost/index.html", "kivo-app://localhost/index.html"},
        {"kivo-local://localhost/duziza/local/vuvedud/?fichier=jeton%20%C3%A0%20part%261",
         "kivo-local://localhost/duziza/local/vuvedud/?fichier=***"},
        {"https://platform.test:8443/auth/retour?code=a1b2&state=&ouvert#access_token=x",
         "https://platform.test:8443/auth/retour?code=***&state=&***#***"},
        {"https://nom:secret@platform.test/duziza/", "https://***@platform.test/duziza/"},
        {"https://nom@platform.test/?a=1&&b=2", "https://***@platform.test/?a=***&&b=***"},
        {"data:text/html,<p>contenu du document</p>", "data:***"},
        {"about:blank", "about:blank"},
        // Empty query and fragment hide nothing and stay as they are.
        {"https://platform.test/?#", "https://platform.test/?#"},
        {"pas une adresse", "***"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact(c.input), c.expected);
    }
}

TEST(Url, OriginSerialisation)
{
    struct Case {
        const char* input;
        const char* origin;
    };
    const Case cases[] = {
        {"https://Host:8443/x?y#z", "https://host:8443"},
        {"https://host:443/", "https://host"},
        {"http://host:80/", "http://host"},
        {"wss://host:443/", "wss://host"},
        {"ftp://host:21/", "ftp://host"},
        {"https://[0::1]:8443/", "https://[::1]:8443"},
        {"https://127.1/", "https://127.0.0.1"},
        {"https://user:secret@host/", "https://host"},
        {"https://xn--n3h.net/", "https://xn--n3h.net"},
        {"blob:https://host:8443/uuid", "https://host:8443"},
        {"blob:ftp://host/uuid", "null"},
        {"file:///home/x", "null"},
        {"data:text/plain,x", "null"},
        {"kivo-local://localhost/", "null"},
        {"kivo-app://localhost/index.html", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->origin().serialize(), c.origin);
    }
}

TEST(Url, SameOrigin)
{
    const auto a = parse("https://host/a")->origin();
    EXPECT_TRUE(a.same_origin(parse("https://HOST:443/b?c")->origin()));
    EXPECT_FALSE(a.same_origin(parse("http://host/a")->origin()));
    EXPECT_FALSE(a.same_origin(parse("https://host:8443/a")->origin()));
    EXPECT_FALSE(a.same_origin(parse("https://www.host/a")->origin()));
    EXPECT_FALSE(a.is_opaque());
    EXPECT_EQ(a.scheme(), "https");
    EXPECT_EQ(a.host().serialize(), "host");
    EXPECT_FALSE(a.port().has_value());

    // Each opaque origin is only the same as itself (and its copies), even with equal text.
    const auto opaque = parse("data:text/plain,x")->origin();
    const auto copy = opaque;
    EXPECT_TRUE(opaque.is_opaque());
    EXPECT_TRUE(opaque.same_origin(copy));
    EXPECT_FALSE(opaque.same_origin(parse("data:text/plain,x")->origin()));
    EXPECT_FALSE(opaque.same_origin(a));
}

TEST(Url, FormUrlencodedParse)
{
    struct Case {
        const char* input;
        NameValueList expected;
    };
    const Case cases[] = {
        {"", {}},
        {"&&&", {}},
        {"a", {{"a", ""}}},
        {"a=b", {{"a", "b"}}},
        {"=b", {{"", "b"}}},
        {"a==b", {{"a", "=b"}}},
        {"&&&a=b&&&&c=d&", {{"a", "b"}, {"c", "d"}}},
        {"a=a&a=b&a=c", {{"a", "a"}, {"a", "b"}, {"a", "c"}}},
        {"a=a+b+c+d", {{"a", "a b c d"}}},
        {"%61+%4d%4D=", {{"a MM", ""}}},
        {"%=a", {{"%", "a"}}},
        {"%a_=a", {{"%a_", "a"}}},
        {"id=0&value=%", {{"id", "0"}, {"value", "%"}}},
        {"b=%2sf%2a", {{"b", "%2sf*"}}},
        {"b=%%2a", {{"b", "%*"}}},
        {"%2B=%26", {{"+", "&"}}},
        {"\xE2\x80\xA0&\xE2\x80\xA0=x", {{"\xE2\x80\xA0", ""}, {"\xE2\x80\xA0", "x"}}},
        // A byte-order mark is kept; bytes that are no UTF-8 become U+FFFD.
        {"%EF%BB%BFtest=%EF%BB%BF", {{"\xEF\xBB\xBFtest", "\xEF\xBB\xBF"}}},
        {"%FE%FF", {{"\xEF\xBF\xBD\xEF\xBF\xBD", ""}}},
        {"%C2x", {{"\xEF\xBF\xBDx", ""}}},
        {"a=\xC3", {{"a", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const ExactBuffer buffer(c.input);
        EXPECT_EQ(parse_form_urlencoded(buffer.view()), c.expected);
    }
}

TEST(Url, FormUrlencodedSerialize)
{
    struct Case {
        NameValueList tuples;
        const char* expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"a", "b c"}}, "a=b+c"},
        {{{"a b", "c"}}, "a+b=c"},
        {{{"a", ""}, {"", "b"}}, "a=&=b"},
        {{{"kivo_app", "duziza"}}, "kivo_app=duziza"},
        {{{"a", "b+c=d&e%f"}}, "a=b%2Bc%3Dd%26e%25f"},
        {{{"a", "*-._"}}, "a=*-._"},
        {{{"a", "!'()~"}}, "a=%21%27%28%29%7E"},
        {{{"path", "/duziza/app/?x=1"}}, "path=%2Fduziza%2Fapp%2F%3Fx%3D1"},
        {{{"a", std::string("b\0c", 3)}}, "a=b%00c"},
        {{{"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x92\xA9"}}, "%C3%A9t%C3%A9=%F0%9F%92%A9"},
        {{{"a", "\xFF"}}, "a=%EF%BF%BD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(serialize_form_urlencoded(c.tuples), c.expected);
    }
    // What the serializer writes, the parser reads back.
    const NameValueList round = {{"a b", "c+d&e=f"}, {"", ""}, {"\xC3\xA9", "%"}};
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(round)), round);
}

TEST(Url, PercentEncodeSetsAndDecode)
{
    const std::string all = " \"#$%&'+,/:;<=>?@[\\]^`{|}~!()*";
    struct Case {
        EncodeSet set;
        const char* expected;
    };
    const Case cases[] = {
        {EncodeSet::C0Control, " \"#$%&'+,/:;<=>?@[\\]^`{|}~!()*"},
        {EncodeSet::Fragment, "%20%22#$%&'+,/:;%3C=%3E?@[\\]^%60{|}~!()*"},
        {EncodeSet::Query, "%20%22%23$%&'+,/:;%3C=%3E?@[\\]^`{|}~!()*"},
        {EncodeSet::SpecialQuery, "%20%22%23$%&%27+,/:;%3C=%3E?@[\\]^`{|}~!()*"},
        {EncodeSet::Path, "%20%22%23$%&'+,/:;%3C=%3E%3F@[\\]%5E%60%7B|%7D~!()*"},
        {EncodeSet::Userinfo, "%20%22%23$%&'+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!()*"},
        {EncodeSet::Component, "%20%22%23%24%25%26'%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!()*"},
        {EncodeSet::FormUrlencoded,
         "%20%22%23%24%25%26%27%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%21%28%29*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(utf8_percent_encode(all, c.set), c.expected);
    }
    EXPECT_EQ(utf8_percent_encode(std::string("\x01\x7F\xC3\xA9", 4), EncodeSet::C0Control), "%01%7F%C3%A9");
    EXPECT_EQ(percent_decode("%41%4a%4A%zz%4%"), "AJJ%zz%4%");
    EXPECT_EQ(percent_decode("%C3%A9%00"), std::string("\xC3\xA9\0", 3));
}

TEST(Url, HostParsersStandAlone)
{
    EXPECT_EQ(parse_ipv4("0x7f.0.0.1"), 0x7F000001u);
    EXPECT_EQ(parse_ipv4("127.1."), 0x7F000001u);
    EXPECT_EQ(parse_ipv4("0300.0250.0.1"), 0xC0A80001u);
    EXPECT_EQ(parse_ipv4("3232235521"), 0xC0A80001u);
    EXPECT_FALSE(parse_ipv4("256.0.0.1").has_value());
    EXPECT_FALSE(parse_ipv4("1.2.3.4.5").has_value());
    EXPECT_FALSE(parse_ipv4("09.1").has_value());
    EXPECT_FALSE(parse_ipv4("1.2.3.256").has_value());
    EXPECT_EQ(serialize_ipv6(*parse_ipv6("::")), "::");
    EXPECT_EQ(serialize_ipv6(*parse_ipv6("1::")), "1::");
    EXPECT_EQ(serialize_ipv6(*parse_ipv6("0:0:1:0:0:0:0:0")), "0:0:1::");
    EXPECT_EQ(serialize_ipv6(*parse_ipv6("1:0:0:2:0:0:3:4")), "1::2:0:0:3:4");
    EXPECT_EQ(serialize_ipv6(*parse_ipv6("::127.0.0.1")), "::7f00:1");
    EXPECT_FALSE(parse_ipv6("1:2:3:4:5:6:7:8:9").has_value());
    EXPECT_FALSE(parse_ipv6("1::2::3").has_value());
    EXPECT_FALSE(parse_ipv6("::1.2.3").has_value());
    EXPECT_FALSE(parse_ipv6("::01.2.3.4").has_value());
    EXPECT_EQ(parse_host("EXAMPLE.com", HostKind::Special), Host::domain("example.com"));
    EXPECT_EQ(parse_host("Ex%41mple", HostKind::NotSpecial), Host::opaque("Ex%41mple"));
    EXPECT_FALSE(parse_host("a b", HostKind::NotSpecial).has_value());
    EXPECT_FALSE(parse_host("a%00b", HostKind::Special).has_value());
    EXPECT_EQ(domain_to_ascii("\xE2\x98\x83.NET"), "xn--n3h.net");
    EXPECT_EQ(domain_to_ascii("fa\xC3\x9F.de"), "xn--fa-hia.de");
    EXPECT_FALSE(domain_to_ascii("\xC2\xAD").has_value());

    // No length limit applies to domains (only DNS lookups have one).
    std::string domain = "\xC3\xBC";
    std::string expected = "xn--tda";
    for (int i = 0; i < 60; ++i) {
        domain += (i % 2 == 0) ? ".Abcdef" : "\xE3\x80\x82" "abcdef";
        expected += ".abcdef";
    }
    EXPECT_EQ(domain_to_ascii(domain), expected);
    EXPECT_EQ(domain_to_ascii(std::string(300, 'A')), std::string(300, 'a'));
}

} // namespace
} // namespace kivo::url
