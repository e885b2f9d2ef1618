#include "platform/window_builder.hpp"

#include "configuration/module.hpp"
#include "local/close_guards.hpp"
#include "os/system.hpp"
#include "platform/attention.hpp"
#include "platform/downloads.hpp"
#include "platform/load_error_page.hpp"
#include "platform/policies.hpp"

#include <nlohmann/json.hpp>

namespace kivo {

namespace {

constexpr std::string_view LOCAL_SCHEME = "kivo-local";
constexpr std::string_view LOCAL_HOST = "kivo-local.localhost";

// A text as a JavaScript string literal in double quotes.
std::string string_literal(std::string_view text) {
    return nlohmann::json(std::string(text)).dump();
}

// The running system's name as the pages are told it, in lower case ("linux", "windows").
std::string page_os_name() {
    std::string name(os::system_name());
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

bool is_local_http_form(const url::URL& address) {
    return address.scheme() == "http" && address.hostname() == LOCAL_HOST;
}

} // namespace

std::string injected_page_script() {
    std::string script = "window.KIVODesktopShell=Object.freeze({version:";
    script += string_literal(SHELL_VERSION);
    script += ",os:";
    script += string_literal(page_os_name());
    script += ",settingsRoute:";
    script += string_literal(SERVER_SETTINGS_ROUTE);
    script += "});\n";
    script += platform_toolbar_script();
    return script;
}

std::string web_view_address(const url::URL& address) {
    // AD-HOC: the web view reaches the local pages through the shell's own scheme; their http
    // form names no server here and would go to the network, so it is rewritten (port dropped).
    if (!is_local_http_form(address)) {
        return address.href();
    }
    std::string shell_form = std::string(LOCAL_SCHEME) + "://localhost" + address.pathname();
    if (address.query()) {
        shell_form += "?" + *address.query();
    }
    if (address.fragment()) {
        shell_form += "#" + *address.fragment();
    }
    return shell_form;
}

webshell::WindowOptions platform_window_builder(webshell::App& app, std::string label, const url::URL& first_address,
                                                url::Origin platform_origin) {
    webshell::WindowOptions options;
    options.label = std::move(label);
    options.url = web_view_address(first_address);
    options.initialization_script = injected_page_script();

    // Each hook owns its own copy of what it decides with.
    PolicyContext navigation_context{&app, platform_origin};
    PolicyContext new_window_context{&app, platform_origin};
    auto* application = &app;
    const std::string window_label = options.label;

    options.hooks.navigation = [navigation_context, application,
                                window_label](const std::string& address) -> webshell::NavigationVerdict {
        auto verdict = handle_navigation(navigation_context, address);
        if (verdict.decision != webshell::NavigationDecision::Allow) {
            return verdict;
        }
        // An allowed local page named by its http form is loaded through the shell's scheme.
        auto parsed = url::parse(address);
        if (parsed && is_local_http_form(*parsed)) {
            auto shell_form = web_view_address(*parsed);
            return {webshell::NavigationDecision::Refuse, [application, window_label, shell_form] {
                        application->post([application, window_label, shell_form] {
                            if (auto window = application->window(window_label)) {
                                (void)window->navigate(shell_form);
                            }
                        });
                    }};
        }
        return webshell::NavigationDecision::Allow;
    };
    options.hooks.new_window = [new_window_context](const std::string& address) {
        handle_new_window(new_window_context, address);
    };
    options.hooks.page_committed = [application, window_label](const std::string&) {
        clear_guard_on_page_load(*application, window_label);
    };
    // The hooks below act on the window itself, found by its label when they run: a hook never
    // runs after its own window is gone, and holding the window here would make a cycle.
    options.hooks.title_changed = [application, window_label](const std::string& title) {
        if (auto window = application->window(window_label)) {
            handle_title_changed(*application, *window, title);
        }
    };
    options.hooks.download_started = [application, window_label](webshell::DownloadStarted& event) {
        if (auto window = application->window(window_label)) {
            return handle_download(*application, *window, event);
        }
        return true;
    };
    options.hooks.load_failed = [](webshell::LoadFailure failure) { return load_error_page(failure); };
    // A download outlives its page and its window: its end still forgets its name, and tells no
    // other page.
    options.hooks.download_finished = [application, window_label](const webshell::DownloadFinished& event) {
        if (auto window = event.page_gone ? nullptr : application->window(window_label)) {
            (void)handle_download(*application, *window, event);
        } else {
            forget_download(*application, event);
        }
    };
    return options;
}

} // namespace kivo
