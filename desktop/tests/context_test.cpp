/*
 * Checks the application context that the program builds from its embedded assets: configuration
 * identity, component settings, the updater key, package identity, providers and the default
 * window icon. The checks run against one context built once for the whole ContextTest suite.
 * Further suites check the compiled configuration sources and the errors for broken ones, the
 * installer-kind field and how the packaging tool writes it into a copy of this test program,
 * building the context on its own thread, and parsing and ordering of semantic versions.
 */
#include "configuration/app_context.hpp"
#include "configuration/installer_kind.hpp"
#include "configuration/version.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::context {
namespace {

// Decodes standard base64 with OpenSSL and returns an empty string if the input is malformed. For
// example, "QQ==" allocates 4*3/4+3 = 6 bytes, EVP_DecodeBlock reports 3, and the two '=' signs
// trim the result to 1 byte.
std::string base64_decode(std::string_view text) {
    // Three bytes per four characters is enough for any whole input; the extra 3 bytes are slack.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) {
        return {};
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // Counts only the trailing '=' run, so padding is never taken from inside the text.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(size) - padding);
    return out;
}

class ContextTest : public ::testing::Test {
protected:
    // Builds the context once for every test in the suite; context() may only be used between this
    // and TearDownTestSuite.
    static void SetUpTestSuite() { s_context = new AppContext(build_app_context(embedded_asset_catalog())); }
    static void TearDownTestSuite() {
        delete s_context;
        s_context = nullptr;
    }
    static const AppContext& context() { return *s_context; }

private:
    static inline AppContext* s_context = nullptr;
};

TEST_F(ContextTest, IdentityAndPolicy) {
    const AppConfig& config = context().config;
    EXPECT_EQ(config.product_name, "KIVO Vuvedud");
    EXPECT_EQ(config.version, "0.2.4");
    EXPECT_EQ(config.identifier, "org.kivo.vuvedud.desktop");
    EXPECT_EQ(config.content_security_policy,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' "
              "'unsafe-inline'");
    // The policy is written as two adjoining literals; 109 bytes confirms the space between
    // "'self'" and "'unsafe-inline'" survived the split.
    EXPECT_EQ(config.content_security_policy.size(), 109u);
    EXPECT_TRUE(config.global_page_api);
    EXPECT_EQ(config.front_end_folder, "../src");
    EXPECT_EQ(config.bundle_icons,
              (std::vector<std::string>{"flavors/vuvedud/icons/32x32.png", "flavors/vuvedud/icons/128x128.png",
                                        "flavors/vuvedud/icons/128x128@2x.png", "flavors/vuvedud/icons/icon.icns",
                                        "flavors/vuvedud/icons/icon.ico"}));
}

TEST_F(ContextTest, ComponentSettingsKeepTheirKeyOrder) {
    const std::string pubkey = context().updater_public_key();
    // dump() of the ordered JSON keeps insertion order, so this exact string also checks that
    // "deep-link" comes before "updater" and "endpoints" before "pubkey".
    EXPECT_EQ(context().config.component_settings.dump(),
              R"({"deep-link":{"desktop":{"schemes":["kivo-vuvedud"]}},"updater":{"endpoints":[],"pubkey":")" + pubkey +
                  R"("}})");
    EXPECT_EQ(context().deep_link_schemes(), std::vector<std::string>{"kivo-vuvedud"});
    EXPECT_TRUE(context().config.component_settings["updater"]["endpoints"].empty());
}

TEST_F(ContextTest, TheUpdaterKeyIsAMinisignPublicKeyFile) {
    const std::string pubkey = context().updater_public_key();
    // The key is stored as base64 of a whole key file, not of the raw key.
    ASSERT_EQ(pubkey.size(), 152u);
    const std::string file = base64_decode(pubkey);
    const std::size_t newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    // The second line of the decoded file holds the key itself and must end with exactly one
    // newline.
    std::string key_line = file.substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    key_line.pop_back();
    EXPECT_EQ(key_line.find('\n'), std::string::npos);
    // "Ed", an eight-byte key identifier and a 32-byte Ed25519 public key.
    const std::string key = base64_decode(key_line);
    // 2 + 8 + 32 = 42 bytes.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST_F(ContextTest, PackageIdentity) {
    const PackageIdentity& package = context().package;
    EXPECT_EQ(package.name, "KIVO Vuvedud");
    EXPECT_EQ(package.version.to_string(), "0.2.4");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 2u);
    EXPECT_EQ(package.version.patch, 4u);
    EXPECT_EQ(package.authors, "KIVO");
    // A letter that is also a hex digit, placed right after a \x escape, would be read as part of
    // that escape, so such letters are written as escapes themselves.
    EXPECT_EQ(package.description, "KIVO Duziza \xE2\x80\x94 application desktop d\xC3\xA9\x64i\xC3\xA9\x65");
    // size() counts bytes, so each multibyte UTF-8 sequence counts for more than one.
    EXPECT_EQ(package.description.size(), 44u);
    EXPECT_EQ(package.package_name, "kivo-duziza-desktop");
}

TEST_F(ContextTest, ProvidersAreInPlace) {
    ASSERT_NE(context().assets, nullptr);
    // The context's asset provider must expose as many assets as the embedded catalog it was built
    // from.
    EXPECT_EQ(context().assets->list_assets().size(), embedded_asset_catalog().list_assets().size());
    ASSERT_NE(context().permissions, nullptr);
    EXPECT_EQ(context().permissions->grants().size(), 92u);
    EXPECT_EQ(context().permissions->catalog().permission_count(), 380u);
    // The page API scripts keep the order core, deep-link, notification, updater.
    const std::vector<std::string_view> order{"core", "deep-link", "notification", "updater"};
    std::size_t last = 0;
    for (const PageApiScript& script : context().page_api_scripts) {
        // A name missing from the list gets rank 4, so unknown scripts may only come after every
        // known one. For core, updater, deep-link the ranks are 0, 3, 1, and the step from 3 to 1
        // fails.
        const auto at = std::find(order.begin(), order.end(), script.name);
        const auto rank = static_cast<std::size_t>(at - order.begin());
        EXPECT_GE(rank, last) << script.name;
        last = rank;
    }
    // The flavor's icon built into the program.
    ASSERT_TRUE(context().default_window_icon.has_value());
    EXPECT_EQ(context().default_window_icon, os::default_window_icon());
    const RgbaImage& icon = *context().default_window_icon;
    // Four bytes per RGBA pixel; std::size_t{} widens the width before multiplying, so a 32x32
    // icon needs 4096 bytes.
    EXPECT_EQ(icon.pixels.size(), std::size_t{icon.width} * icon.height * 4);
}

TEST(AppConfigSource, TheCompiledSourcesAreTheConfigFolder) {
    // The strings compiled into the program must match the files in the repository byte for byte.
    EXPECT_EQ(compiled_app_config(), test::TempDir::read(test::repo_dir() / "desktop/config/app.json"));
    ASSERT_EQ(compiled_capabilities().size(), 1u);
    EXPECT_EQ(compiled_capabilities()[0],
              test::TempDir::read(test::repo_dir() / "desktop/config/capabilities/launcher.json"));
}

TEST(AppConfigSource, BrokenSourcesAreNamed) {
    // Replaces the value at a JSON pointer path; the error message is expected to name that path
    // without its leading slash.
    auto with = [](const char* path, nlohmann::ordered_json value) {
        nlohmann::ordered_json root = nlohmann::ordered_json::parse(compiled_app_config());
        root[nlohmann::ordered_json::json_pointer(path)] = std::move(value);
        return root.dump();
    };
    // Removes one top-level key.
    auto without = [](const char* key) {
        nlohmann::ordered_json root = nlohmann::ordered_json::parse(compiled_app_config());
        root.erase(key);
        return root.dump();
    };
    struct Case {
        std::string source;
        std::string error;
    };
    const std::string field = "Configuration compilée invalide\u00a0: le champ «\u00a0";
    const std::string wrong = "\u00a0» manque ou n’a pas le bon type.";
    // Malformed JSON and a non-object root give the same unreadable message. A well-typed but
    // invalid version string gives the version parser's error instead of a field error.
    const Case cases[] = {
        {"", "Configuration compilée illisible."},
        {"[1]", "Configuration compilée illisible."},
        {"{", "Configuration compilée illisible."},
        {without("identifier"), field + "identifier" + wrong},
        {with("/security/csp", 3), field + "security/csp" + wrong},
        {with("/package/description", nullptr), field + "package/description" + wrong},
        {with("/global_page_api", "yes"), field + "global_page_api" + wrong},
        {with("/bundle_icons", {"a.png", 2}), field + "bundle_icons" + wrong},
        {without("components"), field + "components" + wrong},
        {with("/version", "0.2"), "Numéro de version invalide\u00a0: «\u00a00.2\u00a0»."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto parsed = parse_app_config(c.source);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
    // The unedited source parses, so each failure above comes from its single edit.
    EXPECT_TRUE(parse_app_config(compiled_app_config()).has_value());
}

TEST(InstallerKind, TheFieldNamesOneKindFollowedByZeroBytes) {
    struct Case {
        std::string_view bytes;
        std::optional<InstallerKind> kind;
    };
    const Case cases[] = {
        {"nsis", InstallerKind::nsis},
        {"msi", InstallerKind::msi},
        {"deb", InstallerKind::deb},
        {"rpm", InstallerKind::rpm},
        {"appimage", InstallerKind::appimage},
        {"", std::nullopt},
        {"NSIS", std::nullopt},
        {"nsis ", std::nullopt},
        {std::string_view("nsis\0x", 6), std::nullopt},
        {"abcdefghijklmnopqrstuvwxyz0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        // The field is zero-filled and then overwritten from the front. The longest case is 27
        // bytes, so the field must be at least that large for the copy to stay in bounds.
        std::array<char, INSTALLER_KIND_FIELD_SIZE> field{};
        std::copy(c.bytes.begin(), c.bytes.end(), field.begin());
        EXPECT_EQ(parse_installer_kind_field(field), c.kind);
        if (c.kind) {
            // Each valid kind's name must give back the exact bytes it was parsed from.
            EXPECT_EQ(installer_kind_name(*c.kind), c.bytes);
        }
    }
    // The unwritten field. (Spelt in two pieces: the packaging step must find the marker only once
    // in this program.)
    const std::string marker = std::string("__KIVO_INSTALLER") + "_KIND_NONE";
    std::array<char, INSTALLER_KIND_FIELD_SIZE> field{};
    std::copy(marker.begin(), marker.end(), field.begin());
    // A field that still holds the marker reads as no kind.
    EXPECT_EQ(parse_installer_kind_field(field), std::nullopt);
}

// Run alone by the next test, in a copy of this program that packaging has marked.
TEST(InstallerKind, ThisProgramRecordsTheExpectedKind) {
    // When run without the variable, this program has not been marked and must report no kind.
    const char* expected = std::getenv("KIVO_EXPECTED_INSTALLER_KIND");
    const std::optional<InstallerKind> kind = installer_kind();
    if (expected == nullptr) {
        EXPECT_FALSE(kind.has_value());
    } else {
        ASSERT_TRUE(kind.has_value());
        EXPECT_EQ(installer_kind_name(*kind), expected);
    }
}

TEST(InstallerKind, PackagingWritesTheFieldOnce) {
    test::TempDir folder;
    const std::filesystem::path program = folder / "program";
    // /proc/self/exe is the running test executable on Linux; only the copy is modified.
    std::filesystem::copy_file("/proc/self/exe", program);
    const std::string tool = (test::repo_dir() / "desktop/tools/set_installer_kind.py").string();
    const auto run = [](const std::string& command) {
        const int status = std::system(command.c_str());
        // A child killed by a signal returns -1, which never equals an expected exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run("python3 '" + tool + "' '" + program.string() + "' nsis"), 0);
    // The marked copy reruns only the previous test; exit status 0 means it passed with the
    // expected kind.
    EXPECT_EQ(run("KIVO_EXPECTED_INSTALLER_KIND=nsis '" + program.string() +
                  "' --gtest_filter=InstallerKind.ThisProgramRecordsTheExpectedKind > /dev/null"),
              0);
    // The field has been written: there is no marker left to find.
    EXPECT_EQ(run("python3 '" + tool + "' '" + program.string() + "' deb 2> /dev/null"), 1);
    // An unknown kind name is expected to make the tool exit with 2.
    EXPECT_EQ(run("python3 '" + tool + "' '" + program.string() + "' zip 2> /dev/null"), 2);
}

TEST(ContextThread, BuildsOnAThreadOfItsOwn) {
    // The context is returned by value from the thread that built it.
    const AppContext context = build_app_context_on_context_thread(embedded_asset_catalog());
    EXPECT_EQ(context.config.identifier, "org.kivo.vuvedud.desktop");
    EXPECT_NE(context.permissions, nullptr);
}

TEST(SemanticVersion, ParsesStrictVersions) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // Accepted texts must round-trip through to_string unchanged. 18446744073709551615 is the
    // largest 64-bit unsigned value, and one more must be rejected. Leading zeros, empty or
    // non-ASCII pre-release identifiers, and surrounding spaces are all rejected.
    const Case cases[] = {
        {"0.2.4", true},          {"1.0.0-alpha", true},       {"1.0.0-alpha.1", true},
        {"1.0.0-0.3.7", true},    {"1.0.0-x.7.z.92", true},    {"1.0.0+20130313144700", true},
        {"1.0.0-beta+exp.sha.5114f85", true},                  {"18446744073709551615.0.0", true},
        {"", false},              {"0.2", false},              {"0.2.4.1", false},
        {"v0.2.4", false},        {"01.2.4", false},           {"0.02.4", false},
        {"0.2.4-", false},        {"0.2.4+", false},           {"0.2.4-01", false},
        {"0.2.4-a..b", false},    {"0.2.4-é", false},          {" 0.2.4", false},
        {"0.2.4 ", false},        {"18446744073709551616.0.0", false}, {"a.b.c", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto version = parse_semantic_version(c.text);
        EXPECT_EQ(version.has_value(), c.valid);
        if (version) {
            EXPECT_EQ(version->to_string(), c.text);
        } else {
            // The error message embeds the rejected text verbatim.
            EXPECT_EQ(version.error(), "Num\xC3\xA9ro de version invalide\xC2\xA0: \xC2\xAB\xC2\xA0" + std::string(c.text) +
                                           "\xC2\xA0\xC2\xBB.");
        }
    }
}

TEST(SemanticVersion, PrecedenceFollowsTheRules) {
    // Each is lower than the next.
    const std::string_view ascending[] = {
        "0.2.3",       "0.2.4-0",      "0.2.4-2",    "0.2.4-10",   "0.2.4-alpha", "0.2.4-alpha.1",
        "0.2.4-alpha.beta", "0.2.4-beta", "0.2.4-beta.2", "0.2.4-beta.11", "0.2.4-rc.1", "0.2.4",
        "0.2.5",       "0.10.0",       "1.0.0",      "10.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
        const auto lower = parse_semantic_version(ascending[i]);
        const auto higher = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less);
        // Both directions are checked, so the comparison must be antisymmetric, not just correct
        // one way.
        EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater);
    }
    // Build metadata after '+' is ignored for precedence.
    EXPECT_TRUE(same_precedence(*parse_semantic_version("0.2.4+build.1"), *parse_semantic_version("0.2.4")));
}

} // namespace
} // namespace kivo::context
