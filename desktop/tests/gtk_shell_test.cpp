// The GTK and WebKitGTK shell with a real web view: the page API, the permission check, program
// commands answered from another thread, custom schemes answered later, the initialization
// script, events, and the navigation and new-window hooks.

#include "app/menu.hpp"
#include "app/run.hpp"
#include "support/temp_dir.hpp"
#include "webshell/builder.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

// The JavaScript engine and D-Bus keep a few allocations of their own until the process ends;
// they are theirs, not this program's.
extern "C" const char* __lsan_default_suppressions() {
    // Each "leak:" line is one suppression pattern; allocations from the matching libraries do not
    // fail the LeakSanitizer run.
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo::webshell {
namespace {

// Each call's outcome is stored as {ok} or {err}, so a rejected call becomes data instead of
// stopping the script. The "etape:N" titles show where a stalled run stopped. The final "fini:"
// title carries the results as JSON to C++ through the title_changed hook. After the event round
// trip, the page tries a popup, a navigation that is refused and a blob download.
const char* const PAGE = R"(<!doctype html><html><head><title>essai</title></head><body><script>
(async () => {
  const results = {};
  try {
  results.init = window.__initialisation === 'avant';
  results.api = typeof window.kivoShell === 'object' && typeof window.kivoShell.invoke === 'function';
  results.components = typeof window.kivoDeepLink + ',' + typeof window.kivoNotification + ',' +
      typeof window.kivoUpdater;
  const outcome = (promise) => promise.then((v) => ({ok: v}), (e) => ({err: e}));
  results.title = await outcome(kivoShell.invoke('shell:window|get-title'));
  document.title = 'etape:1';
  results.windows = await outcome(kivoShell.invoke('shell:window|get-all-windows'));
  document.title = 'etape:2';
  results.version = await outcome(kivoShell.invoke('shell:app|get-shell-version'));
  results.size = await outcome(kivoShell.invoke('shell:window|get-inner-size'));
  document.title = 'etape:3';
  results.close = await outcome(kivoShell.invoke('shell:window|close'));
  document.title = 'etape:4';
  results.notify = await outcome(kivoShell.invoke('notification|notify', {}));
  document.title = 'etape:5';
  results.echo = await outcome(kivoShell.invoke('echo', {a: 1, texte: 'é'}));
  document.title = 'etape:6';
  results.failing = await outcome(kivoShell.invoke('failing'));
  document.title = 'etape:7';
  results.silent = await outcome(kivoShell.invoke('silent'));
  document.title = 'etape:8';
  const response = await fetch('kivo-test://localhost/donnees?x=1', {method: 'POST', body: 'corps'});
  results.scheme = {status: response.status, header: response.headers.get('X-Essai'), body: await response.text()};
  document.title = 'etape:9';
  results.event = await new Promise((resolve) => {
  document.title = 'etape:10';
    kivoShell.event.listen('essai', (event) => resolve(event.payload))
      .then(() => kivoShell.event.emit('essai', {valeur: 2}));
  });
  results.popup = window.open('https://ailleurs.invalid/fenetre') === null;
  location.href = 'https://refusee.invalid/';
  await new Promise((resolve) => setTimeout(resolve, 200));
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob(['contenu du fichier'], {type: 'text/plain'}));
  link.download = 'rapport.txt';
  document.body.appendChild(link);
  link.click();
  } catch (error) {
    results.error = String(error);
  }
  document.title = 'fini:' + JSON.stringify(results);
})();
</script></body></html>)";

TEST(GtkShell, PageApiCommandsSchemesAndHooksInARealWebView) {
    Builder builder;
    // With the application menu: the inner size is the page's, below the menu bar.
    builder.menu(build_app_menu);
    // The handler returns at once and answers 50 ms later from a detached thread; the shared
    // responder keeps the request open until then. X-Essai echoes the method and window label, and
    // Access-Control-Expose-Headers lets the page from another origin read it.
    builder.scheme("kivo-test", [](App&, const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
        // Answered later, from another thread.
        std::thread([request, responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            responder->respond({201,
                                {{"Content-Type", "text/plain; charset=utf-8"},
                                 {"Access-Control-Allow-Origin", "*"},
                                 {"Access-Control-Expose-Headers", "X-Essai"},
                                 {"X-Essai", request.method + " " + request.window_label}},
                                request.body + " " + request.url});
        }).detach();
    });
    // echo takes on_main_thread() while still inside the handler and replies from a detached
    // thread. The reply's "main" field therefore tells where the handler ran, not where the reply
    // was sent from.
    builder.command_handler([](App& app, const CommandRequest& request, std::shared_ptr<CommandResponder> responder) {
        if (request.command == "echo") {
            std::thread([request, responder, main = app.on_main_thread()] {
                responder->respond(nlohmann::json{{"args", nlohmann::json::parse(request.args)},
                                                  {"label", request.window_label},
                                                  {"main", main}}
                                       .dump());
            }).detach();
        } else if (request.command == "failing") {
            // An error answer reaches the page as the promise's rejection text.
            responder->respond(std::unexpected(std::string("Adresse de serveur invalide.")));
        }
        // "silent": the responder is dropped unanswered.
    });

    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto config = shell_config_from(context);
    // Only /index.html is served, as PAGE; every other asset path gets an empty 404.
    config.assets = [](const std::string& path) {
        if (path == "/index.html") {
            return SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, PAGE};
        }
        return SchemeResponse{404, {{"Content-Type", "text/plain"}}, ""};
    };
    auto runner = build_application(std::move(builder), std::move(config));
    ASSERT_TRUE(runner) << runner.error();
    App& app = (*runner)->app();

    std::string title;
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    WindowOptions options;
    options.label = "settings";
    options.url = "kivo-app://localhost/index.html";
    options.title = "Essai";
    options.inner_size = LogicalSize{640, 480};
    // The value 'avant' is stored only when the script runs before the document head exists, that
    // is, before the page's own script.
    options.initialization_script = "window.__initialisation = document.head === null ? 'avant' : 'après';";
    options.hooks.title_changed = [&](const std::string& text) { title = text; };
    options.hooks.navigation = [&](const std::string& url) {
        navigations.push_back(url);
        // Only the app's own scheme and blob: URLs are allowed, so the page's https navigation is
        // recorded and refused.
        return url.starts_with("kivo-app:") || url.starts_with("blob:") ? NavigationDecision::Allow
                                                                         : NavigationDecision::Refuse;
    };
    options.hooks.new_window = [&](const std::string& url) { new_windows.push_back(url); };
    std::vector<std::string> loads;
    options.hooks.page_load_started = [&](const std::string& url) { loads.push_back(url); };
    test::TempDir downloads;
    std::string proposed;
    std::string suggested;
    std::optional<DownloadFinished> finished;
    // The hook records the destination and name the web view proposed, then redirects the file
    // into a temporary folder.
    options.hooks.download_started = [&](DownloadStarted& event) {
        proposed = event.destination;
        suggested = event.suggested_name;
        event.destination = (downloads / "enregistre.txt").string();
        return true;
    };
    options.hooks.download_finished = [&](const DownloadFinished& event) { finished = event; };
    auto window = app.create_window(options);
    ASSERT_TRUE(window) << window.error();

    // The default GLib context is pumped without blocking until the page has finished, three
    // navigations are seen and the download is done, or 60 seconds pass.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           !(title.starts_with("fini:") && navigations.size() >= 3 && finished.has_value())) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(title.starts_with("fini:")) << title;
    // substr(5) drops the "fini:" prefix, leaving the results JSON.
    auto results = nlohmann::json::parse(title.substr(5));
    SCOPED_TRACE(results.dump(2));

    EXPECT_EQ(results["init"], true);
    EXPECT_EQ(results["api"], true);
    EXPECT_EQ(results["components"], "object,object,object");
    EXPECT_EQ(results["title"]["ok"], "Essai");
    EXPECT_EQ(results["windows"]["ok"], nlohmann::json::array({"settings"}));
    EXPECT_EQ(results["version"]["ok"], "0.1.0");
    EXPECT_EQ(results["size"]["ok"], (nlohmann::json{{"width", 640}, {"height", 480}}));
    // The permission check refuses close and notify for this page, and the message names the
    // command.
    EXPECT_EQ(results["close"]["err"], "La commande « shell:window|close » n’est pas permise à cette page.");
    EXPECT_EQ(results["notify"]["err"], "La commande « notification|notify » n’est pas permise à cette page.");
    EXPECT_EQ(results["echo"]["ok"]["args"], (nlohmann::json{{"a", 1}, {"texte", "é"}}));
    EXPECT_EQ(results["echo"]["ok"]["label"], "settings");
    EXPECT_EQ(results["echo"]["ok"]["main"], true);
    EXPECT_EQ(results["failing"]["err"], "Adresse de serveur invalide.");
    // A responder dropped unanswered makes the call reject instead of leaving the page waiting
    // forever.
    EXPECT_EQ(results["silent"]["err"], "La commande n’a pas reçu de réponse.");
    EXPECT_EQ(results["scheme"]["status"], 201);
    EXPECT_EQ(results["scheme"]["header"], "POST settings");
    // The page is of another scheme: the request arrives, its body is never read.
    EXPECT_EQ(results["scheme"]["body"], " kivo-test://localhost/donnees?x=1");
    EXPECT_EQ(results["event"], (nlohmann::json{{"valeur", 2}}));
    EXPECT_EQ(results["popup"], true);

    // window.open returned null, and the address reached only the new_window hook.
    EXPECT_EQ(new_windows, std::vector<std::string>{"https://ailleurs.invalid/fenetre"});
    ASSERT_GE(navigations.size(), 2u);
    EXPECT_EQ(navigations.front(), "kivo-app://localhost/index.html");
    EXPECT_NE(std::find(navigations.begin(), navigations.end(), "https://refusee.invalid/"), navigations.end());
    // The refused navigation left the window on its first page.
    EXPECT_EQ(*(*window)->url(), "kivo-app://localhost/index.html");
    // Neither the refused navigation nor the blob download started a page load of its own.
    EXPECT_EQ(loads, std::vector<std::string>{"kivo-app://localhost/index.html"});

    // The download went where the hook put it; the web view proposed no path, and the page's name.
    EXPECT_EQ(proposed, "");
    EXPECT_EQ(suggested, "rapport.txt");
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->success);
    EXPECT_TRUE(finished->url.starts_with("blob:"));
    // The file was saved where the hook put it, with the blob's content.
    EXPECT_EQ(finished->path, (downloads / "enregistre.txt").string());
    EXPECT_EQ(test::TempDir::read(downloads / "enregistre.txt"), "contenu du fichier");
}

} // namespace
} // namespace kivo::webshell
