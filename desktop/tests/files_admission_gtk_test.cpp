// The file service in a real web view: a page of another site, served from a local HTTP server,
// tries every service with the requests a page can make (no-cors and cors fetches, form posts
// into a frame and of the page itself, images and frames). Each is refused and nothing happens:
// no close guard, no dialog, no window closed, no close-all cancelled, no document written. The
// local page's own requests in the same window are admitted.

#include "local/close_guards.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "local/tokens.hpp"
#include "support/main_loop.hpp"
#include "support/python_child.hpp"
#include "support/temp_dir.hpp"
#include "webshell/builder.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What the file service answered, request by request.
struct Answer {
    std::string url;
    std::string method;
    int status = 0;
    std::string body;
};

class AnswerLog {
public:
    void add(Answer answer) {
        const std::lock_guard lock(m_mutex);
        m_answers.push_back(std::move(answer));
    }
    [[nodiscard]] std::vector<Answer> answers() const {
        const std::lock_guard lock(m_mutex);
        return m_answers;
    }

private:
    // Guards m_answers: the file service answers from its own threads.
    mutable std::mutex m_mutex;
    std::vector<Answer> m_answers;
};

class Recording final : public webshell::SchemeResponder {
public:
    Recording(std::shared_ptr<AnswerLog> log, const webshell::SchemeRequest& request,
              std::shared_ptr<webshell::SchemeResponder> next) :
        m_log(std::move(log)), m_url(request.url), m_method(request.method), m_next(std::move(next)) {}

    void respond(webshell::SchemeResponse response) override {
        m_log->add({m_url, m_method, response.status, response.body});
        m_next->respond(std::move(response));
    }

private:
    std::shared_ptr<AnswerLog> m_log;
    std::string m_url;
    std::string m_method;
    std::shared_ptr<webshell::SchemeResponder> m_next;
};

// Everything a page of another site can send to the file service without the user.
const char* const FOREIGN_PAGE = R"(<!doctype html><html><body>
<iframe name="cible"></iframe>
<script>
const base = 'kivo-local://localhost/__fichier__/';
const token = new URLSearchParams(location.search).get('jeton');
const services = ['etat?modifie=1', 'ouvrir?ext=xlsx', 'enregistrer-sous?nom=a.xlsx', 'fermer', 'annuler',
                  'ecrire?jeton=' + token, 'lire?jeton=' + token];
const frame = document.querySelector('iframe');
// Shown again from the back-forward cache after a local page: it tries once more.
window.addEventListener('pageshow', (event) => {
  if (event.persisted) {
    fetch(base + 'etat?modifie=1', {method: 'POST', mode: 'no-cors'}).finally(() => { document.title = 'retour'; });
  }
});
const frameLoad = (start) => new Promise((resolve) => {
  frame.addEventListener('load', resolve, {once: true});
  start();
  setTimeout(resolve, 5000);
});
(async () => {
  for (const service of services) {
    for (const mode of ['no-cors', 'cors']) {
      try {
        await fetch(base + service, {method: 'POST', mode, body: 'octets de la page étrangère'});
      } catch (e) {}
    }
  }
  for (const service of services) {
    await frameLoad(() => {
      const form = document.createElement('form');
      form.method = 'post';
      form.enctype = 'text/plain';
      form.target = 'cible';
      form.action = base + service;
      const field = document.createElement('input');
      field.name = 'x';
      field.value = 'octets';
      form.appendChild(field);
      document.body.appendChild(form);
      form.submit();
    });
  }
  await frameLoad(() => { frame.src = base + 'etat?modifie=1'; });
  await new Promise((resolve) => {
    const image = new Image();
    image.onload = image.onerror = resolve;
    image.src = base + 'etat?modifie=1';
  });
  document.title = 'fini';
})();
</script></body></html>)";

// The same window once it shows a local page: its own requests pass.
const char* const LOCAL_PAGE = R"(<!doctype html><html><body><script>
fetch('/__fichier__/etat?modifie=1', {method: 'POST'}).then((r) => r.text()).then((t) => { document.title = 'local:' + t; },
                                                                    (e) => { document.title = 'local:' + e; });
</script></body></html>)";

std::size_t open_file_choosers() {
    std::size_t count = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        count += GTK_IS_FILE_CHOOSER(item->data) ? 1 : 0;
    }
    g_list_free(toplevels);
    return count;
}

TEST(FilesAdmission, ForeignPageInARealWebViewIsRefusedAndChangesNothing) {
    TempDir dir;
    dir.write("site/page.html", FOREIGN_PAGE);
    test::PythonChild server(test::repo_dir() / "desktop/tests/support/page_server.py", (dir / "site").string());
    const auto port = nlohmann::json::parse(server.read_line())["port"].get<int>();
    const auto document = dir.write("docs/classeur.xlsx", "contenu d'origine");

    auto log = std::make_shared<AnswerLog>();
    webshell::Builder builder;
    builder.scheme(LOCAL_SCHEME, [log](webshell::App& app, webshell::SchemeRequest request,
                                       std::shared_ptr<webshell::SchemeResponder> responder) {
        const auto uri = split_request_uri(request.url);
        if (uri.path == "/duziza/local/vuvedud/") {
            responder->respond(local_response(200, "text/html; charset=utf-8", LOCAL_PAGE));
            return;
        }
        if (uri.path.starts_with(FILE_SERVICE_PREFIX)) {
            responder = std::make_shared<Recording>(log, request, std::move(responder));
        }
        serve_local_request(app, std::move(request), std::move(responder));
    });
    webshell::ShellConfig config;
    config.product_name = "KIVO Vuvedud";
    config.version = "0.2.4";
    config.identifier = "org.kivo.vuvedud.desktop";
    config.shell_version = "0.1.0";
    auto runner = webshell::build_application(std::move(builder), std::move(config));
    ASSERT_TRUE(runner) << runner.error();
    webshell::App& app = (*runner)->app();
    auto files = std::make_shared<Files>(dir / "data" / "fichiers.json", std::vector<FileEntry>{});
    app.manage(files);
    const auto token = register_file(*files, document.string());
    const auto registry = TempDir::read(files->store_path);
    // A close-all in progress, which "annuler" would end.
    files->closing_all = true;

    std::string title;
    bool destroyed = false;
    webshell::WindowOptions options;
    // The label of the local window: what a foreign page would act on.
    options.label = "local";
    options.url = "http://127.0.0.1:" + std::to_string(port) + "/page.html?jeton=" + token;
    options.hooks.title_changed = [&](const std::string& text) { title = text; };
    auto window = app.create_window(options);
    ASSERT_TRUE(window) << window.error();
    (*window)->on_window_event([&](const webshell::WindowEvent& event) {
        destroyed = destroyed || event.kind == webshell::WindowEventKind::Destroyed;
    });

    ASSERT_TRUE(test::pump_main_loop([&] { return title == "fini" || destroyed; }, std::chrono::seconds(60)))
        << "the foreign page did not finish; answers so far: " << log->answers().size();
    // The page navigates itself with a form post.
    ASSERT_TRUE((*window)->eval("const f=document.createElement('form');f.method='post';"
                                "f.action='kivo-local://localhost/__fichier__/etat?modifie=1';"
                                "document.body.appendChild(f);f.submit();"));
    // 7 services x 2 fetch modes, 7 form posts into the frame, the frame, the image, the page's own
    // form post.
    const std::size_t expected = 7 * 2 + 7 + 1 + 1 + 1;
    test::pump_main_loop([&] { return log->answers().size() >= expected || destroyed; }, std::chrono::seconds(20));

    const auto answers = log->answers();
    EXPECT_GE(answers.size(), expected);
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.method + " " + answer.url);
        if (answer.method == "POST") {
            EXPECT_EQ(answer.status, 403);
            EXPECT_EQ(answer.body, R"({"detail":"Origine refusée."})");
        } else {
            EXPECT_EQ(answer.status, 405);
        }
    }
    for (const char* service : {"etat", "ouvrir", "enregistrer-sous", "fermer", "annuler", "ecrire", "lire"}) {
        SCOPED_TRACE(service);
        const auto posts = std::count_if(answers.begin(), answers.end(), [&](const Answer& answer) {
            return answer.method == "POST" && answer.url.find(std::string("/__fichier__/") + service) != std::string::npos;
        });
        EXPECT_GE(posts, 3);
    }
    EXPECT_FALSE(destroyed);
    EXPECT_NE(app.window("local"), nullptr);
    EXPECT_FALSE(is_close_guarded(*files, "local"));
    EXPECT_TRUE(files->closing_all.load());
    EXPECT_EQ(open_file_choosers(), 0u);
    EXPECT_EQ(TempDir::read(document), "contenu d'origine");
    EXPECT_EQ(TempDir::read(files->store_path), registry);
    EXPECT_EQ(files->entries.size(), 1u);
    if (destroyed) {
        return;
    }

    // The same window on a local page: its own request is admitted.
    files->closing_all = false;
    ASSERT_TRUE((*window)->navigate("kivo-local://localhost/duziza/local/vuvedud/"));
    ASSERT_TRUE(test::pump_main_loop([&] { return title.starts_with("local:"); }, std::chrono::seconds(30))) << title;
    EXPECT_EQ(title, R"(local:{"ok":true})");
    EXPECT_TRUE(is_close_guarded(*files, "local"));

    // Back to the foreign page, restored from the cache or loaded again: refused as before.
    set_close_guard(*files, "local", false);
    const auto before = log->answers().size();
    ASSERT_TRUE((*window)->eval("history.back()"));
    // From the cache the page says "retour"; loaded again it runs all its requests and says "fini".
    ASSERT_TRUE(test::pump_main_loop([&] { return title == "retour" || (title == "fini" && log->answers().size() >= before + expected - 1); },
                           std::chrono::seconds(60)))
        << title;
    const auto after = log->answers();
    ASSERT_GT(after.size(), before);
    for (std::size_t i = before; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].method + " " + after[i].url);
        EXPECT_EQ(after[i].status, after[i].method == "POST" ? 403 : 405);
    }
    EXPECT_FALSE(is_close_guarded(*files, "local"));
    std::cout << "[ info ] back to the foreign page: " << title << ", " << after.size() - before << " requests\n";
}

} // namespace
} // namespace kivo
