// Request bodies of a custom scheme with a body limit, in a real web view: the shell stops
// reading one byte past the limit, so a page cannot make the program hold an unbounded body.
// Streamed bodies reach the handler in chunks while they arrive, and file bodies are streamed to
// the page from the file.

#include "webshell/builder.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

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

ShellConfig test_config() {
    ShellConfig config;
    config.product_name = "KIVO Vuvedud";
    config.version = "0.2.4";
    config.identifier = "org.kivo.vuvedud.desktop";
    config.shell_version = "0.1.0";
    return config;
}

// Loads the page of the scheme in a window and pumps the main loop until its title starts with
// "fini:"; the title.
std::string run_page(App& app, const std::string& url) {
    std::string title;
    WindowOptions options;
    options.label = "local";
    options.url = url;
    options.hooks.title_changed = [&](const std::string& text) { title = text; };
    auto window = app.create_window(options);
    EXPECT_TRUE(window) << window.error();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!title.starts_with("fini:") && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return title;
}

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
    auto runner = build_application(std::move(builder), test_config());
    ASSERT_TRUE(runner) << runner.error();
    EXPECT_EQ(run_page((*runner)->app(), "kivo-essai://localhost/"), "fini:0,1000,1001,1001,1001");
}

} // namespace
} // namespace kivo::webshell

namespace kivo::webshell {
namespace {

// FNV-1a, 32 bits, as the page computes it.
std::uint32_t fnv1a(std::uint32_t hash, std::string_view bytes) {
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 16777619u;
    }
    return hash;
}

const char* const STREAM_PAGE = R"(<!doctype html><html><body><script>
const fnv = (bytes) => { let h = 2166136261; for (const b of bytes) { h = Math.imul(h ^ b, 16777619) >>> 0; } return h; };
const pattern = (size) => { const a = new Uint8Array(size); for (let i = 0; i < size; i++) a[i] = (i * 7) % 251; return a; };
(async () => {
  const out = [];
  const limit = 12 * 1024 * 1024;
  for (const size of [0, 1000, 6 * 1024 * 1024 + 3, limit, limit + 1, 20 * 1024 * 1024]) {
    const body = pattern(size);
    const expected = fnv(body.subarray(0, Math.min(size, limit + 1)));
    const answer = await (await fetch('/corps', {method: 'POST', body})).text();
    out.push(answer === Math.min(size, limit + 1) + ':' + expected ? 'ok' : size + '=>' + answer);
  }
  // A handler that drops the stream unread answers, and the scheme goes on answering.
  out.push(await (await fetch('/ignore', {method: 'POST', body: pattern(9 * 1024 * 1024)})).text());
  const file = new Uint8Array(await (await fetch('/fichier')).arrayBuffer());
  out.push(file.length + ':' + fnv(file));
  document.title = 'fini:' + out.join(',');
})();
</script></body></html>)";

TEST(SchemeStreamedBodies, BodiesArriveWholeInChunksAndFileBodiesAreStreamed) {
    constexpr std::size_t LIMIT = 12 * 1024 * 1024;
    char file_name[] = "/tmp/kivo-stream-XXXXXX";
    int fd = ::mkstemp(file_name);
    ASSERT_GE(fd, 0);
    ::unlink(file_name);
    std::string file_bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < file_bytes.size(); ++i) {
        file_bytes[i] = static_cast<char>((i * 13) % 256);
    }
    ASSERT_EQ(::write(fd, file_bytes.data(), file_bytes.size()), static_cast<ssize_t>(file_bytes.size()));
    auto file_body = std::make_shared<const SchemeFileBody>(fd, file_bytes.size());

    Builder builder;
    builder.scheme("kivo-essai", [&](App&, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
        if (request.url.ends_with("/fichier")) {
            SchemeResponse response{200, {{"Content-Type", "application/octet-stream"}}, {}};
            response.body_file = file_body;
            responder->respond(std::move(response));
            return;
        }
        if (request.method == "GET") {
            responder->respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, STREAM_PAGE});
            return;
        }
        if (request.url.ends_with("/ignore")) {
            responder->respond({200, {{"Content-Type", "text/plain"}}, "ignore"});
            return;
        }
        // Read on a thread of its own, slowly enough that the shell has to pause its reading.
        std::thread([request = std::move(request), responder]() {
            std::size_t size = 0;
            std::uint32_t hash = 2166136261u;
            std::string failure;
            while (request.body_stream) {
                auto chunk = request.body_stream->next();
                if (!chunk) {
                    failure = chunk.error();
                    break;
                }
                if (chunk->empty()) {
                    break;
                }
                size += chunk->size();
                hash = fnv1a(hash, *chunk);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            responder->respond({200,
                                {{"Content-Type", "text/plain"}},
                                failure.empty() ? std::to_string(size) + ":" + std::to_string(hash) : failure});
        }).detach();
    });
    builder.scheme_body_limit("kivo-essai", LIMIT);
    builder.scheme_streamed_bodies("kivo-essai");
    auto runner = build_application(std::move(builder), test_config());
    ASSERT_TRUE(runner) << runner.error();

    auto title = run_page((*runner)->app(), "kivo-essai://localhost/");
    EXPECT_EQ(title, "fini:ok,ok,ok,ok,ok,ok,ignore," + std::to_string(file_bytes.size()) + ":" +
                         std::to_string(fnv1a(2166136261u, file_bytes)));
}

} // namespace
} // namespace kivo::webshell

namespace kivo::webshell {
namespace {

// Bodies that refer to blobs: a Blob, a File, a FormData holding a file, a Request made with a
// Blob, by fetch, XMLHttpRequest and sendBeacon. Each reaches the scheme's handler as its bytes.
const char* const BLOB_PAGE = R"(<!doctype html><html><body><script>
const answer = async (promise) => (await promise).text();
const xhr = (body) => new Promise((resolve) => {
  const request = new XMLHttpRequest();
  request.open('POST', '/corps');
  request.onload = () => resolve(request.responseText);
  request.onerror = () => resolve('erreur');
  request.send(body);
});
(async () => {
  const out = [];
  const form = new FormData();
  form.append('nom', 'valeur');
  form.append('fichier', new File(['contenu du fichier'], 'a.txt', {type: 'text/plain'}));
  out.push(await answer(fetch('/corps', {method: 'POST', body: new Blob(['abc'], {type: 'text/x-essai'})})));
  out.push(await answer(fetch('/corps', {method: 'POST', body: new File(['defg'], 'b.bin')})));
  out.push(await answer(fetch('/corps', {method: 'POST', body: form})));
  out.push(await answer(fetch(new Request('/corps', {method: 'POST', body: new Blob(['hijkl'])}))));
  out.push(await xhr(new Blob(['mnopqr'])));
  navigator.sendBeacon('/balise', new Blob(['stuvwxy']));
  out.push(await answer(fetch('/corps', {method: 'POST', body: new Uint8Array([1, 2])})));
  document.title = 'fini:' + out.join('|');
})().catch((e) => { document.title = 'fini:erreur ' + e; });
</script></body></html>)";

// A page of another scheme sends blobs to the scheme without reading the answers (no-cors).
const char* const OTHER_PAGE = R"(<!doctype html><html><body><script>
(async () => {
  const form = new FormData();
  form.append('fichier', new File(['x'], 'x.txt'));
  for (const body of [new Blob(['abc']), form]) {
    await fetch('kivo-essai://localhost/corps', {method: 'POST', mode: 'no-cors', body}).catch(() => {});
  }
  document.title = 'fini:envoyé';
})();
</script></body></html>)";

TEST(SchemeBlobBodies, BlobBodiesReachTheHandlerAsBytesAndOtherPagesSendNone) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> received; // page, body
    std::string beacon;
    Builder builder;
    builder.scheme("kivo-essai", [&](App&, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
        if (request.method == "GET") {
            responder->respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, BLOB_PAGE});
            return;
        }
        std::string type;
        for (const auto& [name, value] : request.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                type = value;
            }
        }
        std::string body = request.body;
        const bool multipart = type.starts_with("multipart/form-data");
        {
            std::lock_guard lock(mutex);
            received.emplace_back(request.page_url.value_or(""), body);
            if (request.url.ends_with("/balise")) {
                beacon = body;
            }
        }
        // A multipart body is answered with whether it holds the file's content and its boundary.
        const auto boundary = type.find("boundary=");
        const std::string text =
            multipart ? std::string(body.find("contenu du fichier") != std::string::npos &&
                                            boundary != std::string::npos &&
                                            body.find(type.substr(boundary + 9)) != std::string::npos
                                        ? "formulaire"
                                        : "formulaire incomplet")
                      : body + (type.empty() ? "" : ";" + type);
        responder->respond({200, {{"Content-Type", "text/plain"}}, text});
    });
    builder.scheme("kivo-autre", [](App&, const SchemeRequest&, std::shared_ptr<SchemeResponder> responder) {
        responder->respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, OTHER_PAGE});
    });
    auto runner = build_application(std::move(builder), test_config());
    ASSERT_TRUE(runner) << runner.error();
    auto& app = (*runner)->app();

    EXPECT_EQ(run_page(app, "kivo-essai://localhost/"),
              "fini:abc;text/x-essai|defg|formulaire|hijkl|mnopqr|\x01\x02");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            if (!beacon.empty()) {
                break;
            }
        }
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(beacon, "stuvwxy");

    // The other page's requests arrive, without their bodies.
    auto other = app.window("local");
    ASSERT_TRUE(other);
    (void)other->destroy();
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    {
        std::lock_guard lock(mutex);
        received.clear();
    }
    EXPECT_EQ(run_page(app, "kivo-autre://localhost/"), "fini:envoyé");
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2U);
    for (const auto& [page, body] : received) {
        EXPECT_EQ(page, "kivo-autre://localhost/");
        EXPECT_EQ(body, "");
    }
}

} // namespace
} // namespace kivo::webshell
