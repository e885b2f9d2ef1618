// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), spoken to directly with asynchronous D-Bus
// calls from the main loop. No notification work ever waits on the main thread: the service may
// be slow, hung or missing, and the bus itself may be missing, at no cost to the windows.

#include "webshell/notification.hpp"

#include "webshell/app.hpp"
#include "webshell/gtk/glib_ptr.hpp"

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <utility>

namespace kivo::webshell {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";

struct Pending {
    std::string title;
    std::string body;
};

// The conversation with the service. Main thread only; every asynchronous call holds a reference
// to it, and `cancellable` ends them all when the application exits.
struct Session : std::enable_shared_from_this<Session> {
    enum class Caps { Unknown, Asking, Known };

    std::string app_name;
    const gtk::ObjectRef<GCancellable> cancellable = gtk::ObjectRef<GCancellable>::adopt(g_cancellable_new());
    gtk::ObjectRef<GDBusConnection> connection;
    bool connecting = false;
    bool ended = false;
    Caps caps = Caps::Unknown;
    // Whether the service reads markup in the body.
    bool markup = false;
    // Waiting for the connection or for the service's capabilities.
    std::deque<Pending> waiting;

    ~Session() { g_cancellable_cancel(cancellable.get()); }

    void end() {
        ended = true;
        waiting.clear();
        g_cancellable_cancel(cancellable.get());
        connection = {};
    }

    void add(Pending pending) {
        if (ended) {
            return;
        }
        waiting.push_back(std::move(pending));
        advance();
    }

    // Takes the next step that the waiting notifications need.
    void advance() {
        if (connection && g_dbus_connection_is_closed(connection.get())) {
            // The bus went away: a later notification connects again.
            connection = {};
            caps = Caps::Unknown;
        }
        if (!connection) {
            connect();
            return;
        }
        if (caps == Caps::Unknown) {
            ask_caps();
            return;
        }
        if (caps == Caps::Known) {
            while (!waiting.empty()) {
                send(waiting.front());
                waiting.pop_front();
            }
        }
    }

    // The keeper of a reference handed to a callback as its user data.
    std::shared_ptr<Session>* keep() { return new std::shared_ptr<Session>(shared_from_this()); }
    static std::shared_ptr<Session> take(gpointer data) {
        std::unique_ptr<std::shared_ptr<Session>> kept(static_cast<std::shared_ptr<Session>*>(data));
        return std::move(*kept);
    }

    // Finding the session bus may start a program (the X11 autolaunch of D-Bus), and connecting
    // waits for the bus's answer: both run on a worker thread of GIO's.
    void connect() {
        if (connecting) {
            return;
        }
        connecting = true;
        GTask* task = g_task_new(nullptr, cancellable.get(), connected, keep());
        g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer, GCancellable* cancellable) {
            GError* error = nullptr;
            gtk::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error));
            GDBusConnection* connection = nullptr;
            if (address) {
                connection = g_dbus_connection_new_for_address_sync(
                    address.get(),
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, cancellable, &error);
            }
            if (connection != nullptr) {
                g_task_return_pointer(task, connection, g_object_unref);
            } else {
                g_task_return_error(task, error);
            }
        });
        g_object_unref(task);
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data) noexcept {
        auto self = take(data);
        auto connection = gtk::ObjectRef<GDBusConnection>::adopt(
            static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
        self->connecting = false;
        if (self->ended) {
            return;
        }
        if (!connection) {
            // No bus: the notifications waiting are dropped, as any failure to show one is.
            self->waiting.clear();
            return;
        }
        self->connection = std::move(connection);
        self->advance();
    }

    // The service's capabilities, asked once per connection: whether it reads markup in the body.
    void ask_caps() {
        caps = Caps::Asking;
        g_dbus_connection_call(connection.get(), SERVICE, SERVICE_PATH, SERVICE, "GetCapabilities", nullptr,
                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(), caps_answered,
                               keep());
    }

    static void caps_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        auto self = take(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (self->ended) {
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
            return;
        }
        if (reply == nullptr) {
            // No answer (no service, an error, the bus's time-out): the waiting notifications go
            // with their body escaped, since a service that reads markup must never see the page's
            // text as markup, and the next notification asks again.
            self->markup = true;
            self->caps = Caps::Known;
            self->advance();
            self->caps = Caps::Unknown;
            return;
        }
        self->markup = false;
        GVariantIter* caps = nullptr;
        g_variant_get(reply, "(as)", &caps);
        const char* cap = nullptr;
        while (g_variant_iter_next(caps, "&s", &cap)) {
            if (g_strcmp0(cap, "body-markup") == 0) {
                self->markup = true;
            }
        }
        g_variant_iter_free(caps);
        g_variant_unref(reply);
        self->caps = Caps::Known;
        self->advance();
    }

    // Only the title and the body: no icon, actions, hints or time-out of its own.
    void send(const Pending& pending) {
        std::string body = pending.body;
        if (markup) {
            gtk::GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
            body = escaped.get();
        }
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", pending.title.c_str(),
                                             body.c_str(), nullptr, nullptr, -1);
        g_dbus_connection_call(connection.get(), SERVICE, SERVICE_PATH, SERVICE, "Notify", parameters,
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(), shown, keep());
    }

    static void shown(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        auto self = take(data);
        // A notification that could not be shown changes nothing for the user.
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
            g_variant_unref(reply);
        }
    }
};

class DbusNotification final : public Notification {
public:
    DbusNotification() : m_session(std::make_shared<Session>()) {}

    [[nodiscard]] std::expected<void, std::string> initialize(App& app) override {
        m_session->app_name = app.product_name();
        return {};
    }

    void on_exit() override {
        m_session->end();
    }

    // Hands the notification to the main loop and returns: whether it is shown is known only
    // later, and a failure to show it is ignored.
    [[nodiscard]] std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        // An idle source rather than g_main_context_invoke, which would run the work on a calling
        // worker whenever that worker can acquire the main context.
        using Job = std::pair<std::shared_ptr<Session>, Pending>;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) noexcept -> gboolean {
                auto* job = static_cast<Job*>(data);
                try {
                    job->first->add(std::move(job->second));
                } catch (...) {
                    // Nothing may unwind into GLib; the notification is dropped.
                }
                return G_SOURCE_REMOVE;
            },
            new Job(m_session, Pending{title, body}), [](gpointer data) { delete static_cast<Job*>(data); });
        g_source_attach(source, nullptr);
        g_source_unref(source);
        return {};
    }

private:
    // Created with the component and immutable as a pointer: any thread may hand work to it.
    const std::shared_ptr<Session> m_session;
};

} // namespace

std::shared_ptr<Notification> make_notification_component() {
    return std::make_shared<DbusNotification>();
}

} // namespace kivo::webshell
