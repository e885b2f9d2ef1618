// Desktop notifications against a fake notification service on a private D-Bus session bus: only
// the title and the body are sent, the body stays plain text, and a service that never answers,
// or none at all, never holds up the main loop.

#include "platform/attention.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "webshell/notification.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace kivo {
namespace {

// Introspection data that serve() parses and exports at the standard notifications object path.
// The in-arguments of Notify match, in order, the tuple that call() unpacks with g_variant_get.
const char* const INTERFACE = R"(<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

// One Notify call as the fake service recorded it. actions is the number of entries in the actions
// array, so a notification without buttons records 0.
struct Shown {
    std::string summary;
    std::string body;
    std::string icon;
    std::size_t actions = 0;
};

// How the fake service behaves.
enum class Service {
    // Lists only the body capability from GetCapabilities.
    PlainText,
    // Also lists body-markup and body-hyperlinks, so a client that checks capabilities has to
    // escape the body it sends.
    ReadsMarkup,
    // Owns its name but never answers a call.
    Hung,
    // Its bus runs, but nobody owns the name.
    Absent,
};

// A notification service on its own bus, answering from a thread of its own.
class FakeNotificationService {
public:
    // Starts a separate dbus-daemon that forks and prints its address and then its pid, one per
    // line, and reads both. It then runs serve() on a thread and polls up to 500 times at 10 ms,
    // about 5 s, for m_owned. If popen fails, no thread starts and ready() stays false.
    explicit FakeNotificationService(Service kind) : m_kind(kind) {
        FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (daemon == nullptr) {
            return;
        }
        char line[512];
        if (std::fgets(line, sizeof line, daemon) != nullptr) {
            // fgets keeps the line's newline, which is not part of the address, so trailing
            // newlines are stripped.
            address = line;
            while (!address.empty() && address.back() == '\n') {
                address.pop_back();
            }
        }
        if (std::fgets(line, sizeof line, daemon) != nullptr) {
            // The forked daemon keeps running after pclose, so its pid is kept for the destructor
            // to stop it.
            m_pid = std::atoi(line);
        }
        ::pclose(daemon);
        m_thread = std::thread([this] { serve(); });
        for (int i = 0; i < 500 && !m_owned; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Order matters: quit the service loop, join the thread so serve() releases its connection,
    // and only then send SIGTERM to the daemon whose pid was read at start.
    ~FakeNotificationService() {
        if (m_loop != nullptr) {
            g_main_loop_quit(m_loop);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
        }
    }

    // True once serve() has either obtained the notifications name or, for Absent, connected to
    // the bus.
    [[nodiscard]] bool ready() const { return m_owned; }
    // Returns a copy taken under the mutex, because call() appends from the service thread while
    // the test reads from the main thread.
    [[nodiscard]] std::vector<Shown> shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

    std::string address;

private:
    // Method handler dispatched on the service thread's own context. A Hung service keeps a
    // reference to every invocation and never replies. Otherwise GetCapabilities lists
    // capabilities by kind and GetServerInformation gives fixed strings. Notify records summary,
    // body, icon and action count and answers 1, and any other method gets an empty reply.
    static void call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotificationService*>(data);
        const std::string name = method;
        if (self->m_kind == Service::Hung) {
            // Held unanswered until the service ends.
            self->m_unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            return;
        }
        if (name == "GetCapabilities") {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "body");
            if (self->m_kind == Service::ReadsMarkup) {
                g_variant_builder_add(&caps, "s", "body-markup");
                g_variant_builder_add(&caps, "s", "body-hyperlinks");
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "faux", "KIVO", "1", "1.2"));
        } else if (name == "Notify") {
            const char* app = nullptr;
            guint32 replaces = 0;
            const char* icon = nullptr;
            const char* summary = nullptr;
            const char* body = nullptr;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            gint32 timeout = 0;
            // The &s formats borrow strings that live inside parameters, so they are copied into
            // the std::string members of Shown before the handler returns. The two arrays come
            // back as iterators that must be freed.
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            {
                std::lock_guard lock(self->m_mutex);
                self->m_shown.push_back({summary, body, icon, g_variant_iter_n_children(actions)});
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            // Answers id 1 to every Notify, whatever the replaces argument holds.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Creates a private main context and pushes it as this thread's default, so the connection and
    // the registered object dispatch here. They do not dispatch on the test's default context,
    // which show_notification and longest_stall drive. It connects as a message-bus client to the
    // address read from the daemon.
    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Absent connects and counts as ready but registers no object and requests no name, so
        // nothing on this bus owns the notifications name.
        if (connection != nullptr && m_kind == Service::Absent) {
            m_owned = true;
            g_main_loop_run(m_loop);
            g_object_unref(connection);
        } else if (connection != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE, nullptr);
            // Only the method-call handler is set; no properties are served.
            static const GDBusInterfaceVTable vtable{call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            // The name is requested synchronously before the loop runs, so m_owned turns true only
            // once the bus has answered. A failed request leaves ready() false, and the tests
            // assert on that.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                g_variant_unref(reply);
                m_owned = true;
            }
            // Runs until the destructor quits m_loop. After that, the invocations a Hung service
            // held are released on the same thread that collected them.
            g_main_loop_run(m_loop);
            for (auto* invocation : m_unanswered) {
                g_object_unref(invocation);
            }
            g_dbus_node_info_unref(node);
            g_object_unref(connection);
        }
        // The context is popped and freed only after the loop and the connection are released.
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(m_loop);
        g_main_context_unref(context);
    }

    Service m_kind;
    // Calls of the hung service; only its own thread touches them.
    std::vector<GDBusMethodInvocation*> m_unanswered;
    // Stays -1 when no pid line was read; the destructor signals only a positive pid.
    int m_pid = -1;
    std::thread m_thread;
    // Set by serve() on its thread and read by the destructor on the test thread, hence atomic.
    // m_owned is shared the same way.
    std::atomic<GMainLoop*> m_loop{nullptr};
    std::atomic<bool> m_owned{false};
    // Guards m_shown, which call() and shown() use from different threads.
    std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

// Runs the default main context for a while; answers the longest time it went without running.
std::chrono::milliseconds longest_stall(std::chrono::milliseconds span) {
    using clock = std::chrono::steady_clock;
    // Polls the default context without blocking, about every 2 ms. The gap between two polls
    // includes the iteration itself, so a dispatch that blocks shows up as a gap about as long as
    // the block. For example, a handler waiting 25 s for a reply makes the result about 25 s.
    const auto start = clock::now();
    auto last = start;
    clock::duration longest{};
    while (clock::now() - start < span) {
        g_main_context_iteration(nullptr, FALSE);
        const auto now = clock::now();
        longest = std::max(longest, now - last);
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// Sends one notification through a built shell to a fake service of the given kind. The title has
// a non-ASCII dash, and the body has markup characters and a newline. It then checks that exactly
// one Notify arrived, with that title, the expected body, an empty icon and no actions.
void expect_plain_text_delivery(Service kind, const std::string& expected_body) {
    FakeNotificationService service(kind);
    ASSERT_TRUE(service.ready());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service.address.c_str(), 1);

    test::TempDir dir;
    test::FakeShell shell(dir.path());
    auto component = webshell::make_notification_component();
    webshell::Builder builder;
    builder.component(component);
    ASSERT_TRUE(shell.build(std::move(builder)));
    show_notification(shell, "KIVO \u2014 Appel entrant", "<b>Alice</b> & <a href=\"x\">co</a>\nOuvrez KIVO");
    // Shown from the main loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Pumps the default context for up to 10 s. Each shown() call takes the service mutex and
    // reads a fresh copy.
    while (service.shown().empty() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Runs while the service still exists; the service is destroyed only when the function
    // returns.
    component->on_exit();

    auto shown = service.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "KIVO \u2014 Appel entrant");
    EXPECT_EQ(shown[0].body, expected_body);
    EXPECT_EQ(shown[0].icon, "");
    EXPECT_EQ(shown[0].actions, 0u);
}

TEST(Notifications, BodyIsEscapedForAServiceThatReadsMarkup) {
    // Each <, >, & and double quote becomes its entity, and the newline stays as it is.
    expect_plain_text_delivery(Service::ReadsMarkup, "&lt;b&gt;Alice&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;co&lt;/a&gt;\nOuvrez KIVO");
}

TEST(Notifications, BodyIsSentAsIsToAPlainTextService) {
    // The same body arrives unchanged, because this service advertises no markup support.
    expect_plain_text_delivery(Service::PlainText, "<b>Alice</b> & <a href=\"x\">co</a>\nOuvrez KIVO");
}

// Notifications are asked for from the title hook on the main thread. Whether the service hangs,
// is not there or there is no bus at all, asking returns at once and the main loop keeps running.
TEST(Notifications, AHungOrMissingServiceNeverHoldsUpTheMainLoop) {
    struct Case {
        const char* name;
        std::optional<Service> service;
    };
    // Three failure modes: a service that holds every call, a bus where the name has no owner, and
    // a bus address whose socket path does not exist.
    const Case cases[] = {
        {"service qui ne répond pas", Service::Hung},
        {"aucun service", Service::Absent},
        {"aucun bus", std::nullopt},
    };
    // A blocked call waits for the bus's 25 s time-out; a loaded machine (a sanitizer build beside
    // other tests) may take a second for a call that does not block.
    constexpr auto bound = std::chrono::seconds(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeNotificationService> service;
        if (c.service) {
            service.emplace(*c.service);
            ASSERT_TRUE(service->ready());
            ::setenv("DBUS_SESSION_BUS_ADDRESS", service->address.c_str(), 1);
        } else {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus", 1);
        }
        test::TempDir dir;
        test::FakeShell shell(dir.path());
        auto component = webshell::make_notification_component();
        webshell::Builder builder;
        builder.component(component);
        ASSERT_TRUE(shell.build(std::move(builder)));

        // Each call is timed on its own and then followed by 700 ms of pumping the main loop. A
        // stall caught later by longest_stall counts as well as a call that blocks directly.
        for (int i = 0; i < 3; ++i) {
            const auto before = std::chrono::steady_clock::now();
            show_notification(shell, "KIVO", std::to_string(i + 1) + " nouvel(s) élément(s)");
            EXPECT_LT(std::chrono::steady_clock::now() - before, bound) << "call " << i;
            EXPECT_LT(longest_stall(std::chrono::milliseconds(700)), bound) << "call " << i;
        }
        component->on_exit();
        // Another 200 ms of pumping after on_exit checks that shutting down with calls still
        // pending does not block either.
        EXPECT_LT(longest_stall(std::chrono::milliseconds(200)), bound);
    }
}

} // namespace
} // namespace kivo
