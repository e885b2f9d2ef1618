// A real WebKitGTK window on the local scheme: the program registers "kivo-local" with the local
// scheme handler, registers the document named on its command line and opens the window "local"
// at the standalone home page with the document's token. The page reads the document through the
// file service, writes it back changed and reports unsaved changes; its results are printed as
// one JSON line. Then the close request script is evaluated in the page, which has no close hook
// and so posts "fermer" itself: the window goes and the program ends.
//
// The standalone folder lies next to the program file, so the driver copies this program into a
// temporary folder beside a copy of the fixture pages.

#include "local/close_guards.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "local/tokens.hpp"
#include "webshell/builder.hpp"
#include "support/main_loop.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

using namespace kivo;

namespace {

[[noreturn]] void finish(int code) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace

#include <execinfo.h>
#include <csignal>
static void on_abort(int) { void* f[64]; int n = backtrace(f, 64); backtrace_symbols_fd(f, n, 2); std::_Exit(99); }
int main(int argc, char** argv) {
    std::signal(SIGABRT, on_abort);
    if (argc != 3) {
        std::cerr << "usage: local_window_e2e DOCUMENT TOKEN_FILE\n";
        return 2;
    }
    webshell::Builder builder;
    builder.scheme(LOCAL_SCHEME, serve_local_request);
    // As the program registers it.
    builder.scheme_body_limit(LOCAL_SCHEME, MAX_DOCUMENT_BYTES);
    builder.scheme_streamed_bodies(LOCAL_SCHEME);
    webshell::ShellConfig config;
    config.product_name = "KIVO Vuvedud";
    config.version = "0.2.4";
    config.identifier = "org.kivo.vuvedud.desktop";
    config.shell_version = "0.1.0";
    auto runner = webshell::build_application(std::move(builder), std::move(config));
    if (!runner) {
        std::cerr << runner.error() << '\n';
        finish(1);
    }
    webshell::App& app = (*runner)->app();
    auto files = std::make_shared<Files>(argv[2], read_file_entries(argv[2]));
    app.manage(files);
    auto token = register_file(*files, argv[1]);

    std::string title;
    bool destroyed = false;
    webshell::WindowOptions options;
    options.label = "local";
    options.url = std::string(LOCAL_ORIGIN) + "/duziza/local/vuvedud/?fichier=" + token;
    options.title = "KIVO Vuvedud";
    options.inner_size = webshell::LogicalSize{800, 600};
    options.hooks.title_changed = [&](const std::string& text) { title = text; };
    auto window = app.create_window(options);
    if (!window) {
        std::cerr << window.error() << '\n';
        finish(1);
    }
    (*window)->on_window_event([&](const webshell::WindowEvent& event) {
        if (event.kind == webshell::WindowEventKind::Destroyed) {
            destroyed = true;
        }
    });

    if (!test::pump_main_loop([&] { return title.starts_with("fini:"); }, std::chrono::seconds(60))) {
        std::cerr << "the page did not finish; title: " << title << '\n';
        finish(1);
    }
    auto results = nlohmann::json::parse(title.substr(5));
    results["token"] = token;
    results["guarded"] = is_close_guarded(*files, "local");
    std::cout << "RESULT " << results.dump() << std::endl;

    // The close request, as quitting or closing the window asks it.
    if (!(*window)->eval(std::string(CLOSE_REQUEST_SCRIPT))) {
        std::cerr << "the close request script could not be evaluated\n";
        finish(1);
    }
    if (!test::pump_main_loop([&] { return destroyed; }, std::chrono::seconds(30))) {
        std::cerr << "the window was not closed by its page\n";
        finish(1);
    }
    std::cout << "CLOSED guarded=" << (is_close_guarded(*files, "local") ? "yes" : "no") << std::endl;
    finish(0);
}
