// Page commands: the page API posts {command, args} to the script message handler "kivoShell"
// and awaits the reply. The reply is the JSON text of the result (the page parses it) or an error
// whose message is the sentence. A responder may answer later, from any thread; a responder
// dropped unanswered rejects the call, so no promise is left pending.

#include "webshell/gtk/gtk_window.hpp"
#include "webshell/page_commands.hpp"

#include <nlohmann/json.hpp>

namespace kivo::webshell::gtk {

namespace {

constexpr const char* HANDLER_NAME = "kivoShell";

// Holds its own reference on the WebKit reply until the answer is sent. m_answered lets exactly
// one of respond or the destructor answer, even when they run on different threads.
class GtkCommandResponder final : public CommandResponder {
public:
    GtkCommandResponder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* context) :
        m_app(app), m_reply(webkit_script_message_reply_ref(reply)),
        m_context(ObjectRef<JSCContext>::take(context)) {}

    ~GtkCommandResponder() override {
        // A responder released without an answer rejects the page's call with this sentence, so
        // the page's promise does not stay pending. If respond ran first, the exchange returns
        // true and nothing happens here.
        if (!m_answered.exchange(true)) {
            finish(std::unexpected(std::string("La commande n’a pas reçu de réponse.")));
        }
    }

    void respond(CommandResult result) override {
        // The atomic exchange makes the first respond win. Later calls, including concurrent ones
        // from other threads, are dropped.
        if (m_answered.exchange(true)) {
            return;
        }
        finish(std::move(result));
    }

private:
    void finish(CommandResult result) {
        // m_reply is cleared and the pointer moves into the posted work, which releases it after
        // answering. The WebKit calls run in that posted work, not on the thread that responded.
        auto* reply = std::exchange(m_reply, nullptr);
        m_app.post([reply, context = m_context, result = std::move(result)]() {
            if (result) {
                // On success the result's JSON text goes back as a JS string, which the page then
                // parses.
                auto* value = jsc_value_new_string(context.get(), result->c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, result.error().c_str());
            }
            webkit_script_message_reply_unref(reply);
        });
    }

    GtkApp& m_app;
    WebKitScriptMessageReply* m_reply;
    ObjectRef<JSCContext> m_context;
    std::atomic<bool> m_answered{false};
};

// The responder is made before any check so that every path answers, the exception path included.
// Returning TRUE tells WebKit the reply will be given.
gboolean message_received(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) noexcept {
    auto* window = static_cast<GtkShellWindow*>(data);
    auto& app = window->shell();
    auto responder = std::make_shared<GtkCommandResponder>(app, reply, jsc_value_get_context(message));
    try {
        // A message that is not an object, such as a bare string, is rejected at once.
        if (!jsc_value_is_object(message)) {
            responder->respond(std::unexpected(std::string("Appel de commande invalide.")));
            return TRUE;
        }
        PageCall call;
        // A missing or non-string field yields an empty string here.
        call.command = message_string(message, "command");
        call.args = message_string(message, "args");
        call.window_label = window->label();
        if (auto url = window->url()) {
            call.page_url = *url;
        }
        handle_page_call(app, app.config(), app.command_handler(), call, responder);
    } catch (const std::exception& error) {
        responder->respond(std::unexpected(std::string("Erreur interne de la commande.")));
    }
    return TRUE;
}

} // namespace

// Returns an empty string when the property is absent or is not a string, and drops the property
// value's reference on every path.
std::string message_string(JSCValue* message, const char* name) {
    if (!jsc_value_object_has_property(message, name)) {
        return {};
    }
    auto* value = jsc_value_object_get_property(message, name);
    std::string text;
    if (jsc_value_is_string(value)) {
        GCharPtr chars(jsc_value_to_string(value));
        text = chars ? chars.get() : "";
    }
    g_object_unref(value);
    return text;
}

void connect_command_handler(GtkShellWindow& window, WebKitUserContentManager* manager,
                             std::vector<SignalConnection>& connections) {
    // The signal detail below must match HANDLER_NAME, or the handler never receives messages.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER_NAME, nullptr);
    connections.emplace_back(manager, g_signal_connect(manager, "script-message-with-reply-received::kivoShell",
                                                       G_CALLBACK(message_received), &window));
}

} // namespace kivo::webshell::gtk
