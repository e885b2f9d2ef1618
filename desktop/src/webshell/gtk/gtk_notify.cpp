// Desktop notifications through libnotify.

#include "webshell/notification.hpp"

#include "webshell/app.hpp"
#include "webshell/gtk/glib_ptr.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace kivo::webshell {

namespace {

class LibnotifyNotification final : public Notification {
public:
    [[nodiscard]] std::expected<void, std::string> initialize(App& app) override {
        m_app_name = app.product_name();
        return {};
    }

    void on_exit() override {
        std::lock_guard lock(m_mutex);
        if (m_started) {
            notify_uninit();
            m_started = false;
            m_markup_checked = false;
        }
    }

    [[nodiscard]] std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(m_mutex);
        // Started on first use: a start that shows no notification never talks to the
        // notification service.
        if (!m_started) {
            if (!notify_init(m_app_name.c_str())) {
                return std::unexpected(std::string("Les notifications du bureau sont indisponibles."));
            }
            m_started = true;
        }
        // The texts are shown as plain text: a service that reads markup in the body gets it escaped,
        // so that page-controlled text can never become markup, links or images.
        if (!m_markup_checked) {
            m_markup = server_reads_markup();
            m_markup_checked = true;
        }
        std::string shown_body = body;
        if (m_markup) {
            gtk::GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
            shown_body = escaped.get();
        }
        auto* notification = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
        GError* error = nullptr;
        bool shown = notify_notification_show(notification, &error) != FALSE;
        g_object_unref(notification);
        if (error != nullptr) {
            g_error_free(error);
        }
        if (!shown) {
            return std::unexpected(std::string("La notification n’a pas pu être affichée."));
        }
        return {};
    }

private:
    static bool server_reads_markup() {
        GList* caps = notify_get_server_caps();
        bool markup = false;
        for (GList* item = caps; item != nullptr; item = item->next) {
            if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) {
                markup = true;
            }
        }
        g_list_free_full(caps, g_free);
        return markup;
    }

    // Guards m_started and the libnotify calls.
    std::mutex m_mutex;
    bool m_started = false;
    bool m_markup_checked = false;
    bool m_markup = false;
    std::string m_app_name;
};

} // namespace

std::shared_ptr<Notification> make_notification_component() {
    return std::make_shared<LibnotifyNotification>();
}

} // namespace kivo::webshell
