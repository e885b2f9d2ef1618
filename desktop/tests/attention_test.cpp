/*
 * Checks how a page title is read into a call flag, a caller name and an unread count, how that
 * reading becomes the shown window title, and how handle_title_changed turns changes of these
 * readings into badges, attention requests and desktop notifications. TitleWindow appends every
 * badge, attention request and title it receives, and RecordingNotification appends every
 * notification, so a test can count what each title change produced. The TitleHook fixture builds
 * a fake shell with that notification component and one Attention state, which every window's
 * title change reads and updates.
 */
#include "platform/attention.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "webshell/notification.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using webshell::AttentionKind;

// The prefix the grammar cases treat as the sign of a call; it may repeat and may follow leading
// blanks, as the "Bob" case shows.
const std::string MARKER = "\xF0\x9F\x93\x9E";

// A window that answers its focus as told and records badges, attention requests and titles.
class TitleWindow final : public webshell::Window {
public:
    // The value is_focused reports when focus_fails is false.
    bool focused = false;
    // When set, is_focused fails with WINDOW_GONE; the hook test expects an unknown focus to show
    // nothing, like a focused window.
    bool focus_fails = false;
    // Each set_badge_count call is appended, so tests check both how often the badge was written
    // and its last value.
    std::vector<std::optional<std::int64_t>> badges;
    std::vector<std::optional<AttentionKind>> attention;
    std::vector<std::string> titles;

    const std::string& label() const override { return m_label; }
    bool exists() const override { return true; }
    std::expected<void, std::string> show() override { return {}; }
    std::expected<void, std::string> hide() override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
    std::expected<void, std::string> unminimize() override { return {}; }
    std::expected<void, std::string> set_title(const std::string& title) override {
        titles.push_back(title);
        return {};
    }
    std::expected<void, std::string> destroy() override { return {}; }
    std::expected<void, std::string> close() override { return {}; }
    // Answers the last title set, or an empty text before any.
    std::expected<std::string, std::string> title() const override { return titles.empty() ? "" : titles.back(); }
    std::expected<bool, std::string> is_visible() const override { return true; }
    std::expected<bool, std::string> is_focused() const override {
        if (focus_fails) {
            return std::unexpected(std::string(webshell::WINDOW_GONE));
        }
        return focused;
    }
    std::expected<bool, std::string> is_maximized() const override { return false; }
    std::expected<bool, std::string> is_minimized() const override { return false; }
    std::expected<bool, std::string> is_fullscreen() const override { return false; }
    std::expected<webshell::PhysicalSize, std::string> inner_size() const override { return webshell::PhysicalSize{}; }
    std::expected<webshell::PhysicalSize, std::string> outer_size() const override { return webshell::PhysicalSize{}; }
    std::expected<webshell::PhysicalPosition, std::string> outer_position() const override {
        return webshell::PhysicalPosition{};
    }
    std::expected<double, std::string> scale_factor() const override { return 1.0; }
    std::expected<std::string, std::string> url() const override { return std::string(); }
    std::expected<void, std::string> navigate(const std::string&) override { return {}; }
    std::expected<void, std::string> leave_for(const std::string&) override { return {}; }
    std::expected<void, std::string> eval(const std::string&) override { return {}; }
    std::expected<void, std::string> set_zoom(double) override { return {}; }
    std::expected<void, std::string> set_badge_count(std::optional<std::int64_t> count) override {
        badges.push_back(count);
        return {};
    }
    std::expected<void, std::string> request_user_attention(std::optional<AttentionKind> kind) override {
        attention.push_back(kind);
        return {};
    }
    void on_window_event(webshell::WindowEventHandler) override {}
    // Returns a cancel function that does nothing and never calls the answer callback.
    std::function<void()> ask(webshell::Question, std::function<void(bool)>) override { return [] {}; }

private:
    std::string m_label = "main";
};

class RecordingNotification final : public webshell::Notification {
public:
    std::expected<void, std::string> initialize(webshell::App&) override { return {}; }
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        shown.emplace_back(title, body);
        return {};
    }
    std::vector<std::pair<std::string, std::string>> shown;
};

// The count is read only from a parenthesis that leads the title after white space, U+00A0
// included: a leading sign and trailing plus signs are accepted, a blank inside or a missing
// closing parenthesis gives 0, and a value outside the signed 64-bit range gives 0 while both
// range ends are kept. With the marker, the caller is the text before the middle dot and the count
// may follow it.
TEST(TitleReading, Grammar) {
    struct Case {
        std::string title;
        bool call;
        std::optional<std::string> caller;
        std::int64_t unread;
    };
    // A 100-character name; the case below expects the caller cut to its first 80 characters.
    const std::string long_name(100, 'a');
    const Case cases[] = {
        {"(3) Boîte de réception", false, std::nullopt, 3},
        {"(99+) Messages", false, std::nullopt, 99},
        {"(3+++)", false, std::nullopt, 3},
        {"(+3)", false, std::nullopt, 3},
        {"( 3)", false, std::nullopt, 0},
        {"(3 )", false, std::nullopt, 0},
        {"(3", false, std::nullopt, 0},
        {"Messages (3)", false, std::nullopt, 0},
        {"(99999999999999999999) x", false, std::nullopt, 0},
        {"(9223372036854775807) x", false, std::nullopt, INT64_MAX},
        {"(-9223372036854775808) x", false, std::nullopt, INT64_MIN},
        {"(-2) x", false, std::nullopt, -2},
        {"(+) x", false, std::nullopt, 0},
        {"(5) x (6)", false, std::nullopt, 5},
        {"(5)abc", false, std::nullopt, 5},
        {" \t\u00A0(4) x", false, std::nullopt, 4},
        {"Alice \u00B7 (3) Messages", false, std::nullopt, 0},
        {MARKER + " Alice \u00B7 (2) Messages", true, "Alice", 2},
        {"  " + MARKER + MARKER + MARKER + "  Bob \u00B7 x", true, "Bob", 0},
        {MARKER + " (2) \u00B7 Messages", true, std::nullopt, 2},
        {MARKER + " \u00B7 Alice", true, std::nullopt, 0},
        {MARKER + " " + long_name + " \u00B7 (1)", true, std::string(80, 'a'), 1},
        {"", false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Puts the title into any failure message of this case.
        SCOPED_TRACE(c.title);
        auto reading = read_title(c.title);
        EXPECT_EQ(reading.call, c.call);
        EXPECT_EQ(reading.caller, c.caller);
        EXPECT_EQ(reading.unread, c.unread);
    }
    // A caller of multi-byte characters is cut by characters, not bytes.
    std::string accents;
    // 85 two-byte characters: a cut to 80 characters leaves 160 bytes, whereas a cut at 80 bytes
    // would leave 80.
    for (int i = 0; i < 85; ++i) {
        accents += "é";
    }
    auto reading = read_title(MARKER + accents + " \u00B7 x");
    ASSERT_TRUE(reading.caller);
    EXPECT_EQ(reading.caller->size(), 160u);
}

TEST(TitleReading, WindowTitle) {
    // The page title is trimmed of white space, U+00A0 included, and suffixed with a dash and the
    // program name; a blank title gives the name alone, and a title already ending with the name
    // is kept without a second suffix.
    EXPECT_EQ(window_title_for("(3) Boîte de réception"), "(3) Boîte de réception \u2014 KIVO Vuvedud");
    EXPECT_EQ(window_title_for("  \t "), "KIVO Vuvedud");
    EXPECT_EQ(window_title_for(""), "KIVO Vuvedud");
    EXPECT_EQ(window_title_for("  Accueil - KIVO Vuvedud  "), "Accueil - KIVO Vuvedud");
    EXPECT_EQ(window_title_for(" Accueil\u00A0"), "Accueil \u2014 KIVO Vuvedud");
}

class TitleHook : public ::testing::Test {
protected:
    // dir is declared before shell, so it exists when shell is built from its path; members are
    // built in declaration order, not initializer order.
    TitleHook() : shell(dir.path()) {
        webshell::Builder builder;
        builder.component(notification);
        // The Attention state is managed by the shell, so readings persist between title changes
        // and tests can read it through shell.state<Attention>().
        builder.manage(std::make_shared<Attention>());
        EXPECT_TRUE(shell.build(std::move(builder)));
    }

    // Runs the hook directly, as if the page in that window had just changed its title.
    void title(TitleWindow& window, const std::string& text) { handle_title_changed(shell, window, text); }

    test::TempDir dir;
    std::shared_ptr<RecordingNotification> notification = std::make_shared<RecordingNotification>();
    test::FakeShell shell;
    TitleWindow main;
    TitleWindow popup;
};

// From 0 to 3 unread: badge 3, one informational attention request and one notification reporting
// a rise of 3. The same title again rewrites badge and title but signals nothing; 3 to 5 reports a
// rise of 2 with 5 in total; a fall to 2 only updates the badge.
TEST_F(TitleHook, UnreadRiseNotifiesOnce) {
    title(main, "(3) Boîte de réception");
    EXPECT_EQ(main.badges.back(), std::optional<std::int64_t>(3));
    ASSERT_EQ(main.attention.size(), 1u);
    EXPECT_EQ(main.attention[0], AttentionKind::Informational);
    ASSERT_EQ(notification->shown.size(), 1u);
    EXPECT_EQ(notification->shown[0].first, "KIVO");
    EXPECT_EQ(notification->shown[0].second,
              "3 nouvel(s) élément(s) : messages Tolmi Meet ou notifications (3 non lu(s) au total).");
    EXPECT_EQ(main.titles.back(), "(3) Boîte de réception \u2014 KIVO Vuvedud");

    title(main, "(3) Boîte de réception");
    EXPECT_EQ(main.badges.size(), 2u);
    EXPECT_EQ(main.titles.size(), 2u);
    EXPECT_EQ(main.attention.size(), 1u);
    EXPECT_EQ(notification->shown.size(), 1u);

    title(main, "(5) x");
    EXPECT_EQ(notification->shown.back().second,
              "2 nouvel(s) élément(s) : messages Tolmi Meet ou notifications (5 non lu(s) au total).");
    title(main, "(2) x");
    EXPECT_EQ(main.badges.back(), std::optional<std::int64_t>(2));
    EXPECT_EQ(notification->shown.size(), 2u);

    // A negative count clears the badge, yet the shared state keeps -2 as the last count.
    title(main, "(-2) x");
    EXPECT_EQ(main.badges.back(), std::nullopt);
    EXPECT_EQ(shell.state<Attention>()->unread.load(), -2);
}

TEST_F(TitleHook, CallTakesPrecedenceAndIsSignalledOnce) {
    // A plain title first, so the call below is seen as new against a reading of no call and 0
    // unread.
    title(main, "Accueil");
    title(main, MARKER + " Alice \u00B7 (2) Messages");
    // The call gives one critical request and one call notification naming the caller; the rise of
    // 2 unread in the same title is recorded in the state but not notified separately.
    ASSERT_EQ(main.attention.size(), 1u);
    EXPECT_EQ(main.attention[0], AttentionKind::Critical);
    ASSERT_EQ(notification->shown.size(), 1u);
    EXPECT_EQ(notification->shown[0].first, "KIVO \u2014 Appel entrant");
    EXPECT_EQ(notification->shown[0].second, "Alice\nOuvrez KIVO pour rejoindre ou refuser.");
    EXPECT_EQ(shell.state<Attention>()->unread.load(), 2);

    // The marker stays: no new call; a rising count notifies unread items.
    title(main, MARKER + " Alice \u00B7 (4) Messages");
    ASSERT_EQ(notification->shown.size(), 2u);
    EXPECT_EQ(notification->shown[1].first, "KIVO");
    EXPECT_EQ(main.attention.back(), AttentionKind::Informational);

    // Cleared, then signalled again, without a caller.
    title(main, "(4) Messages");
    title(main, MARKER + " (2) \u00B7 Messages");
    ASSERT_EQ(notification->shown.size(), 3u);
    EXPECT_EQ(notification->shown[2].second,
              "Un appel ou une réunion Tolmi Meet vous attend.\nOuvrez KIVO pour rejoindre ou refuser.");
}

TEST_F(TitleHook, FocusedOrUnknownFocusShowsNothing) {
    // A focused window and a failing focus query both suppress attention requests and
    // notifications, while each of the three title changes still writes a badge and the window
    // title.
    main.focused = true;
    title(main, "(3) x");
    title(main, MARKER + " Alice \u00B7 x");
    main.focused = false;
    main.focus_fails = true;
    title(main, "(9) y");
    EXPECT_TRUE(main.attention.empty());
    EXPECT_TRUE(notification->shown.empty());
    EXPECT_EQ(main.badges.size(), 3u);
    EXPECT_EQ(main.titles.back(), "(9) y \u2014 KIVO Vuvedud");
}

TEST_F(TitleHook, StateIsSharedByAllWindows) {
    // All windows share one Attention state: the popup's title has no count, resetting the shared
    // count to 0, so the same "(3)" on main is again a rise of 3 and notifies a second time.
    title(main, "(3) x");
    title(popup, "Fenêtre");
    title(main, "(3) x");
    EXPECT_EQ(notification->shown.size(), 2u);
    EXPECT_EQ(notification->shown[1].second,
              "3 nouvel(s) élément(s) : messages Tolmi Meet ou notifications (3 non lu(s) au total).");
}

TEST_F(TitleHook, ExtremeCountsDoNotOverflow) {
    // The rise from INT64_MIN to INT64_MAX is reported as 18446744073709551615, which does not fit
    // a signed 64-bit value; the test expects it printed in full instead of wrapping.
    title(main, "(-9223372036854775808) x");
    title(main, "(9223372036854775807) x");
    ASSERT_EQ(notification->shown.size(), 1u);
    EXPECT_EQ(notification->shown[0].second,
              "18446744073709551615 nouvel(s) élément(s) : messages Tolmi Meet ou notifications "
              "(9223372036854775807 non lu(s) au total).");
}

} // namespace
} // namespace kivo
