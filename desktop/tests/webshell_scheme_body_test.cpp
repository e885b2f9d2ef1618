// Request bodies of a custom scheme with a body limit, in a real web view: the shell stops
// reading one byte past the limit, so a page cannot make the program hold an unbounded body.

#include "webshell/builder.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kivo::webshell {
namespace {

const char* const PAGE = R"(<!doctype html><html><body><script>
(async () => {
  const sizes = [];
  for (const size of [0, 1000, 1001, 300000, 3000000]) {
    const response = await fetch('/corps', {method: 'POST', body: new Uint8Array(size)});
    sizes.push(await response.text());
  }
  document.title = 'fini:' + sizes.join(',');
})();
</script></body></html>)";

TEST(SchemeBodyLimit, BodiesAreReadUpToOneBytePastTheLimit) {
    Builder builder;
    builder.scheme("kivo-essai", [](App&, const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
        if (request.method == "GET") {
            responder->respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, PAGE});
            return;
        }
        responder->respond({200, {{"Content-Type", "text/plain"}}, std::to_string(request.body.size())});
    });
    builder.scheme_body_limit("kivo-essai", 1000);
    ShellConfig config;
    config.product_name = "KIVO Vuvedud";
    config.version = "0.2.4";
    config.identifier = "org.kivo.vuvedud.desktop";
    config.shell_version = "0.1.0";
    auto runner = build_application(std::move(builder), std::move(config));
    ASSERT_TRUE(runner) << runner.error();
    App& app = (*runner)->app();

    std::string title;
    WindowOptions options;
    options.label = "local";
    options.url = "kivo-essai://localhost/";
    options.hooks.title_changed = [&](const std::string& text) { title = text; };
    auto window = app.create_window(options);
    ASSERT_TRUE(window) << window.error();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!title.starts_with("fini:") && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(title, "fini:0,1000,1001,1001,1001");
}

} // namespace
} // namespace kivo::webshell
