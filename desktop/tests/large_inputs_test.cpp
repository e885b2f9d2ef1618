// Every parser of outside text runs in time linear in its input: a megabyte or two of adversarial
// text is read well within a bound that only quadratic behaviour (minutes here) could pass.
#include "app/deep_link.hpp"
#include "launcher/probe.hpp"
#include "local/local_scheme.hpp"
#include "local/tokens.hpp"
#include "platform/attention.hpp"
#include "platform/update/minisign.hpp"
#include "state/server_address.hpp"
#include "state/settings.hpp"
#include "text/utf8.hpp"
#include "url/idna.hpp"
#include "url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace kivo {
namespace {

// A label of 300,000 ideographs, 20,992 of them distinct.
std::u32string many_ideographs() {
    std::u32string out;
    for (char32_t k = 0; k < 300'000; ++k) {
        out.push_back(0x4E00 + (k * 7919) % 20'992);
    }
    return out;
}

std::string utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        text::append_utf8(out, c);
    }
    return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct LargeInput {
    const char* name;
    std::function<std::string()> make;
    std::function<void(const std::string&)> read;
};

// Generous: a linear reading of these inputs takes milliseconds, even under the sanitizers; a
// quadratic one takes minutes.
constexpr auto BOUND = std::chrono::seconds(20);

TEST(LargeInputs, EveryParserOfOutsideTextIsLinear) {
    const auto temporary = std::filesystem::temp_directory_path() / ("kivo-large-" + std::to_string(::getpid()));
    std::filesystem::create_directories(temporary);
    const auto store = temporary / "fichiers.json";
    const LargeInput inputs[] = {
        {"server address: a non-ASCII label then many short ones", [] { return "\u00fc" + repeat(".a", 640'000); },
         [](const std::string& text) { (void)normalize_server_address(text); }},
        {"server address: an ideographic full stop after many labels",
         [] { return "\u00fc" + repeat(".a", 320'000) + "\u3002b"; },
         [](const std::string& text) { (void)normalize_server_address(text); }},
        {"server address: a long label of many distinct code points",
         [] { return utf8(many_ideographs()) + ".example"; },
         [](const std::string& text) { (void)normalize_server_address(text); }},
        {"server address: a long Punycode label",
         [] { return "xn--" + url::punycode_encode(many_ideographs()).value() + ".example"; },
         [](const std::string& text) { (void)normalize_server_address(text); }},
        {"server address: a long run of combining marks",
         [] { return "\u03c9" + repeat("\u0301\u0323", 300'000) + ".example"; },
         [](const std::string& text) { (void)normalize_server_address(text); }},
        {"server address: white space around", [] { return repeat("\u3000", 300'000) + "kivo.example" + repeat(" ", 300'000); },
         [](const std::string& text) { (void)normalize_server_address(text); }},
        {"URL: many path segments with dot segments", [] { return "https://h.example/" + repeat("a/../b/./", 200'000); },
         [](const std::string& text) { (void)url::parse(text); }},
        {"URL: a long query and fragment", [] { return "https://h.example/?" + repeat("%zz&", 300'000) + "#" + repeat("é", 200'000); },
         [](const std::string& text) { (void)url::parse(text); }},
        {"URL: a long IPv4-looking host", [] { return "http://" + repeat("1.", 400'000) + "1/"; },
         [](const std::string& text) { (void)url::parse(text); }},
        {"URL: a long opaque path", [] { return "mailto:" + repeat("a@b ", 400'000); },
         [](const std::string& text) { (void)url::parse(text); }},
        {"URL: relative to a base with many segments", [] { return repeat("../", 400'000) + "x"; },
         [](const std::string& text) {
             const auto base = url::parse("https://h.example/" + repeat("s/", 100'000));
             (void)url::parse(text, &*base);
         }},
        {"settings: deeply nested values", [] { return R"({"servers":)" + repeat("[", 500'000) + repeat("]", 500'000) + "}"; },
         [](const std::string& text) { (void)parse_settings(text); }},
        {"settings: many servers", [] { return R"({"servers":[)" + repeat(R"({"url":"https://a.example/","label":"x"},)", 40'000) + "{}]}"; },
         [](const std::string& text) { (void)parse_settings(text); }},
        {"token file: many entries",
         [] { return "[" + repeat(R"({"token":"t","path":"/tmp/a.xlsx"},)", 50'000) + "{}]"; },
         [&](const std::string& text) {
             std::ofstream(store, std::ios::binary) << text;
             (void)read_file_entries(store);
         }},
        {"deep link: a long path", [] { return "kivo-vuvedud://open?path=" + repeat("%2Fa", 400'000); },
         [](const std::string& text) { (void)parse_deep_link(text); }},
        {"document arguments: long names", [] { return repeat("a\\b/", 400'000) + ".xlsx"; },
         [](const std::string& text) {
             auto documents = document_argument({"kivo-vuvedud", text, text}, 1, "vuvedud");
             while (documents.next()) {
             }
         }},
        {"page title: many markers and digits", [] { return repeat("(1) ", 300'000) + repeat("9", 300'000); },
         [](const std::string& text) { (void)read_title(text); }},
        {"local route: many segments", [] { return repeat("/duziza", 200'000); },
         [](const std::string& text) {
             (void)parse_local_route(text);
             (void)split_request_uri(text + "?" + text);
         }},
        {"discovery body: a long document", [] { return R"({"service":")" + repeat("kivo", 300'000) + R"(","x":[)" + repeat("1,", 200'000) + "1]}"; },
         [](const std::string& text) { (void)parse_discovery_body(text); }},
        {"minisign: long key and signature lines", [] { return "untrusted comment: " + repeat("x", 1'000'000) + "\n" + repeat("A", 1'000'000) + "\n"; },
         [](const std::string& text) {
             (void)update::parse_public_key(text);
             (void)update::parse_signature(text);
         }},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        const auto text = input.make();
        const auto start = std::chrono::steady_clock::now();
        input.read(text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, BOUND);
    }
    std::filesystem::remove_all(temporary);
}

} // namespace
} // namespace kivo
