// Request bodies of a custom scheme with a body limit, in a real web view: the shell stops
// reading one byte past the limit, so a page cannot make the program hold an unbounded body.
// Streamed bodies reach the handler in chunks while they arrive, and file bodies are streamed to
// the page from the file.

#include "webshell/builder.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace kivo::webshell {
namespace {

// The page posts bodies of 0, 1000, 1001, 300000 and 3000000 bytes in turn and puts each answer in
// the title. With the limit of 1000 the handler sees at most 1001 bytes, so 300000 and 3000000
// both come back as 1001.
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
    // The page gets 90 seconds. When the deadline passes, the title is returned as it stands, so a
    // stuck page fails the comparison instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!title.starts_with("fini:") && std::chrono::steady_clock::now() < deadline) {
        // Each pass runs one non-blocking iteration of the default context, then sleeps 1 ms so
        // the wait does not spin.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return title;
}

TEST(SchemeBodyLimit, BodiesAreReadUpToOneBytePastTheLimit) {
    Builder builder;
    // The GET serves the page. Every POST answers with the length of the body the shell kept,
    // which is what the page collects.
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
    // The expected title follows from the limit. Sizes at or under 1000 come back whole, and every
    // larger one is cut to 1001.
    EXPECT_EQ(run_page((*runner)->app(), "kivo-essai://localhost/"), "fini:0,1000,1001,1001,1001");
}

} // namespace
} // namespace kivo::webshell

namespace kivo::webshell {
namespace {

// FNV-1a, 32 bits, as the page computes it.
std::uint32_t fnv1a(std::uint32_t hash, std::string_view bytes) {
    // The uint32_t multiply wraps modulo 2^32, so it gives the same value as the page's
    // Math.imul(...) >>> 0 over the same bytes.
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 16777619u;
    }
    return hash;
}

// Each body is the pattern (i*7)%251, and its expected answer is length:hash over the first
// min(size, limit+1) bytes. For a 20 MiB body that is 12 MiB+1 bytes. Any mismatch is written as
// size=>answer instead of ok.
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
    // The file is unlinked right after mkstemp. Only the descriptor keeps it, and it is handed to
    // the shell as the /fichier body with its size.
    int fd = ::mkstemp(file_name);
    ASSERT_GE(fd, 0);
    ::unlink(file_name);
    // The file holds 3 MiB+17 bytes, with byte i set to (i*13)%256. The test hashes the same bytes
    // to check what the page read.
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
                // An error chunk stops the reading, and its text is sent as the answer. The page
                // then reports size=>error for that body.
                if (!chunk) {
                    failure = chunk.error();
                    break;
                }
                // An empty chunk is read as the end of the body.
                if (chunk->empty()) {
                    break;
                }
                size += chunk->size();
                hash = fnv1a(hash, *chunk);
                // Sleeping 2 ms per chunk makes the handler slower than the page's upload.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            responder->respond({200,
                                {{"Content-Type", "text/plain"}},
                                failure.empty() ? std::to_string(size) + ":" + std::to_string(hash) : failure});
        }).detach();
    });
    // The streamed POST bodies are held to this limit. The page expects each of them cut at 12
    // MiB+1 bytes.
    builder.scheme_body_limit("kivo-essai", LIMIT);
    builder.scheme_streamed_bodies("kivo-essai");
    auto runner = build_application(std::move(builder), test_config());
    ASSERT_TRUE(runner) << runner.error();

    auto title = run_page((*runner)->app(), "kivo-essai://localhost/");
    // The title should hold six ok, the /ignore answer, and the file's length:hash, computed here
    // with the same FNV-1a as the page.
    EXPECT_EQ(title, "fini:ok,ok,ok,ok,ok,ok,ignore," + std::to_string(file_bytes.size()) + ":" +
                         std::to_string(fnv1a(2166136261u, file_bytes)));
}

} // namespace
} // namespace kivo::webshell
