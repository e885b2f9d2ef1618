// Every JSON document that comes from outside the program (a server's discovery document, the
// update feed, the settings file, the file tokens' store) is read by one strict reader: a value,
// optional white space, then the end of the input. Whatever follows the value, a NUL byte
// included, makes it no document.

#include "launcher/probe.hpp"
#include "local/tokens.hpp"
#include "platform/update/updater.hpp"
#include "state/settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kivo {
namespace {

using namespace std::string_literals;

// One of the program's readers: whether it takes the text as its document.
struct Reader {
    const char* name;
    // A document this reader takes, compact.
    std::string document;
    std::function<bool(const std::string&)> takes;
};

std::vector<Reader> readers(const test::TempDir& dir) {
    Settings settings;
    settings.servers.push_back({.url = "https://kivo.example/", .label = "KIVO"});
    settings.active = "https://kivo.example/";
    auto settings_text = serialize_settings(settings);
    EXPECT_TRUE(settings_text);
    const std::vector<FileEntry> entries = {{"jeton", "/home/moi/lettre.docx"}};
    return {
        {"discovery body", R"({"service":"kivo-web","reachable":true,"backend_reachable":true})",
         [](const std::string& text) {
             const auto document = parse_discovery_body(text);
             return document && discovery_verdict("https://kivo.example/", true, document, 5).backend_ok;
         }},
        {"update feed", R"({"version":"0.3.0","url":"https://kivo.example/paquet","signature":"signature"})",
         [](const std::string& text) {
             update::UpdaterOptions options;
             options.current_version = "0.2.4";
             const auto feed = update::read_update_feed(options, "https://kivo.example/flux", text);
             return feed && feed->has_value();
         }},
        {"settings", settings_text.value_or(""),
         [](const std::string& text) {
             const auto read = parse_settings(text);
             return read && read->active == "https://kivo.example/";
         }},
        {"file tokens", serialize_file_entries(entries),
         [&dir](const std::string& text) {
             return read_file_entries(dir.write("fichiers.json", text)).size() == 1;
         }},
    };
}

TEST(JsonDocuments, OneValueThenOnlyWhiteSpaceToTheEnd) {
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> make;
        bool taken;
    } shapes[] = {
        {"the document", [](const std::string& d) { return d; }, true},
        {"white space around it", [](const std::string& d) { return " \t\r\n" + d + "\n \t\r\n"; }, true},
        {"a NUL and another document", [](const std::string& d) { return d + "\0{\"service\":\"other\"}"s; },
         false},
        {"a NUL at the end", [](const std::string& d) { return d + "\0"s; }, false},
        {"a NUL before the white space", [](const std::string& d) { return d + "\0\n"s; }, false},
        {"trailing text", [](const std::string& d) { return d + "x"; }, false},
        {"a trailing comma", [](const std::string& d) { return d + ","; }, false},
        {"a comment after it", [](const std::string& d) { return d + " // fin"; }, false},
        {"two documents", [](const std::string& d) { return d + d; }, false},
        {"two documents apart", [](const std::string& d) { return d + "\n" + d; }, false},
        {"a byte order mark", [](const std::string& d) { return "\xEF\xBB\xBF" + d; }, false},
        {"cut short", [](const std::string& d) { return d.substr(0, d.size() - 1); }, false},
    };
    test::TempDir dir;
    for (const auto& reader : readers(dir)) {
        SCOPED_TRACE(reader.name);
        for (const auto& shape : shapes) {
            SCOPED_TRACE(shape.name);
            EXPECT_EQ(reader.takes(shape.make(reader.document)), shape.taken);
        }
    }
}

TEST(JsonDocuments, RepeatedKeysReadTheirLastValue) {
    const auto value = text::parse_strict_json(R"({"a":1,"b":2,"a":[3]})", 1);
    ASSERT_TRUE(value);
    ASSERT_NE(value->member("a"), nullptr);
    EXPECT_EQ(value->member("a")->kind, text::JsonValue::Kind::array);
    EXPECT_TRUE(value->member("a")->content_dropped);
    EXPECT_EQ(value->member("b")->unsigned_integer, 2u);
    EXPECT_EQ(value->member("c"), nullptr);
    EXPECT_EQ(text::parse_strict_json("[1]", 1)->member("a"), nullptr);
}

} // namespace
} // namespace kivo
