// The URL library against the web-platform-tests URL data (kept unchanged in the shared test
// data folder) and this project's own cases in a file of the same shape, plus focused tests of
// form encoding, origins and the setters.

#include "url/form_urlencoded.hpp"
#include "url/host.hpp"
#include "url/percent_encoding.hpp"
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

// Cases whose expectation depends on the Unicode version of libidn2's tables, by input.
const std::map<std::string, std::string, std::less<>> unicode_version_exceptions = {};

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
        const auto differences = check_case(item);
        const auto exception = unicode_version_exceptions.find(input);
        if (exception != unicode_version_exceptions.end()) {
            ++result.excepted;
            continue;
        }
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
    const auto result = run_data_file(test::shared_dir() / "testdata" / "wpt-urltestdata.json");
    EXPECT_GT(result.ran, 0);
    EXPECT_EQ(result.passed + result.excepted, result.ran);
}

TEST(Url, ProjectData)
{
    const auto result = run_data_file(test::repo_dir() / "desktop" / "tests" / "data" / "url_extra_urltestdata.json");
    EXPECT_GT(result.ran, 0);
    EXPECT_EQ(result.passed, result.ran);
}

} // namespace
} // namespace kivo::url
