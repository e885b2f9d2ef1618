/*
 * Checks open_external, the gate between page-requested addresses and the system, and the cloud
 * handoff that maps a platform cloud page to a target path, an address for the collaboration
 * application and a browser address. The Handoff fixture installs a RecordingSystem through
 * set_handoff_system before each test and removes it afterwards, so openings are recorded instead
 * of performed. RecordingSystem can also report whether a scheme handler exists and make openings
 * fail, which lets the handoff test walk through its fallback to the browser.
 */
#include "platform/cloud_handoff.hpp"
#include "support/recording_system.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using test::RecordingSystem;

class Handoff : public ::testing::Test {
protected:
    void SetUp() override { set_handoff_system(system); }
    // Clears the installed system so no later test reaches this fixture's recorder.
    void TearDown() override { set_handoff_system(nullptr); }

    std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>();
};

// Only http, https in any letter case, mailto and tel addresses pass, and they are handed over
// unchanged; a control character anywhere refuses the address, including DEL and U+0085 as its two
// UTF-8 bytes, while other non-ASCII characters pass.
TEST_F(Handoff, OnlyWebMailAndPhoneAddressesReachTheSystem) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://autre.example/page?x=1#y", true},
        {"http://autre.example/", true},
        {"mailto:contact@autre.example", true},
        {"tel:+33100000000", true},
        {"HTTPS://autre.example/", true},
        {"ftp://autre.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"kivo-team://open?path=%2Fcloud%2F", false},
        {"ms-settings:defaultapps", false},
        {"about:blank", false},
        {"", false},
        {"pas une adresse", false},
        // Control characters anywhere, also those the URL parser would drop.
        {"https://autre.example/\x01", false},
        {"https://autre.example/a\tb", false},
        {"https://autre.example/\n", false},
        {"https://autre.example/\x7f", false},
        {"https://autre.example/\xc2\x85", false},
        {" https://autre.example/\x1f", false},
        // U+00A0 and U+00E9 are no controls.
        {"https://autre.example/\xc2\xa0\xc3\xa9", true},
    };
    for (const auto& [address, handed] : cases) {
        SCOPED_TRACE(std::string(address));
        // Clears earlier openings so each case sees only its own.
        system->clear();
        open_external(address);
        if (handed) {
            EXPECT_EQ(system->opened(), std::vector<std::string>{std::string(address)});
        } else {
            EXPECT_TRUE(system->opened().empty());
        }
    }
}

// The microphone privacy address is not opened as an address but counted as one microphone
// settings request; the other system's microphone address and the webcam address are neither
// counted nor opened.
TEST_F(Handoff, MicrophoneSettings) {
    open_external("ms-settings:privacy-microphone");
    EXPECT_EQ(system->microphone_settings_opened(), 1);
    open_external("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
    open_external("ms-settings:privacy-webcam");
    EXPECT_EQ(system->microphone_settings_opened(), 1);
    EXPECT_TRUE(system->opened().empty());
}

// A "/collaboration/cloud" path keeps only "/cloud/" and its query, dropping any deeper path; a
// direct "/cloud/" path is kept whole; fragments and an empty query are dropped; the port and
// percent escapes survive, and target_address is the origin followed by the target.
TEST(CloudHandoff, TargetsOfCloudPages) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"https://plateforme.example/collaboration/cloud/?dossier=2", "/cloud/?dossier=2",
         "https://plateforme.example/cloud/?dossier=2"},
        {"https://plateforme.example/collaboration/cloud", "/cloud/", "https://plateforme.example/cloud/"},
        {"https://plateforme.example/collaboration/cloud/partage/x?a=b", "/cloud/?a=b",
         "https://plateforme.example/cloud/?a=b"},
        {"https://plateforme.example/cloud/partage/x", "/cloud/partage/x",
         "https://plateforme.example/cloud/partage/x"},
        {"https://plateforme.example/cloud/partage/x#section", "/cloud/partage/x",
         "https://plateforme.example/cloud/partage/x"},
        {"https://plateforme.example/cloud/?", "/cloud/", "https://plateforme.example/cloud/"},
        {"https://plateforme.example:8443/cloud/a%20b", "/cloud/a%20b", "https://plateforme.example:8443/cloud/a%20b"},
    };
    for (const auto& [address, target, target_address] : cases) {
        SCOPED_TRACE(std::string(address));
        auto handoff = cloud_handoff_for(address);
        ASSERT_TRUE(handoff);
        EXPECT_EQ(handoff->target, target);
        EXPECT_EQ(handoff->target_address, target_address);
    }
    EXPECT_FALSE(cloud_handoff_for("pas une adresse"));
}

TEST(CloudHandoff, CollaborationAddressesAreFormEncoded) {
    // Form encoding: a space becomes "+", letters, digits and "*-._" stay, while "/", "?", "=",
    // "&", "~" and each UTF-8 byte of "é" are percent escaped.
    EXPECT_EQ(collaboration_address("/cloud/?dossier=2"), "kivo-team://open?path=%2Fcloud%2F%3Fdossier%3D2");
    EXPECT_EQ(collaboration_address("/cloud/a b*-._~&é"), "kivo-team://open?path=%2Fcloud%2Fa+b*-._%7E%26%C3%A9");
}

// Each case asks once whether a "kivo-team" handler exists: present, only the collaboration
// address opens; absent, only the browser address; failing to start, both open, collaboration
// first.
TEST_F(Handoff, TheCollaborationApplicationOrElseTheBrowser) {
    struct Case {
        const char* name;
        bool handler;
        bool collaboration_fails;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"application present", true, false, {"kivo-team://open?path=%2Fcloud%2F%3Fdossier%3D2"}},
        {"application absent", false, false, {"https://plateforme.example/cloud/?dossier=2"}},
        {"application that cannot be started",
         true,
         true,
         {"kivo-team://open?path=%2Fcloud%2F%3Fdossier%3D2", "https://plateforme.example/cloud/?dossier=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system->clear();
        system->set_scheme_handler(c.handler);
        system->set_open_fails(c.collaboration_fails ? "kivo-team:" : "");
        start_cloud_handoff("https://plateforme.example/collaboration/cloud/?dossier=2#x");
        // Waits until the expected number of openings is recorded before comparing, so the
        // openings need not be finished when start_cloud_handoff returns.
        ASSERT_TRUE(system->wait_opened(c.opened.size()));
        EXPECT_EQ(system->opened(), c.opened);
        EXPECT_EQ(system->handler_questions(), std::vector<std::string>{"kivo-team"});
    }
}

} // namespace
} // namespace kivo
