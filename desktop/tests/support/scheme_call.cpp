/*
 * Runs a scheme handler as the shell would and waits for its single answer. A Waiting responder
 * turns the first respond() into a future value. call_scheme posts the handler to the app's main
 * thread and waits up to the timeout. It then reads a file-backed body into the response body so
 * tests can compare bytes.
 */
#include "support/scheme_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <unistd.h>

namespace kivo::test {

namespace {

class Waiting final : public webshell::SchemeResponder {
public:
    void respond(webshell::SchemeResponse response) override {
        // fetch_add lets exactly one caller see zero, even across threads; a second set_value
        // would throw, so later calls become test failures instead.
        if (m_count.fetch_add(1) == 0) {
            m_answer.set_value(std::move(response));
        } else {
            ADD_FAILURE() << "a scheme request was answered twice";
        }
    }
    std::future<webshell::SchemeResponse> future() { return m_answer.get_future(); }

private:
    std::promise<webshell::SchemeResponse> m_answer;
    std::atomic<int> m_count{0};
};

} // namespace

webshell::SchemeRequest scheme_request(std::string url, std::string method, std::string body, std::string label) {
    webshell::SchemeRequest request;
    request.url = std::move(url);
    request.method = std::move(method);
    request.body = std::move(body);
    request.window_label = std::move(label);
    // Sent by the local home page, as the local pages' own requests are.
    request.page_url = "kivo-local://localhost/duziza/local/vuvedud/";
    return request;
}

webshell::SchemeResponse call_scheme(webshell::App& app, const webshell::SchemeHandler& handler,
                                     webshell::SchemeRequest request, std::chrono::seconds timeout) {
    auto responder = std::make_shared<Waiting>();
    auto answer = responder->future();
    // The shell calls scheme handlers on its main thread.
    const std::string described = request.method + " " + request.url;
    // described was built beforehand because request is moved into the handler here.
    app.run_on_main([&] { handler(app, std::move(request), responder); });
    if (answer.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << described;
        // Without an answer the caller gets status 0 and empty fields, with the failure already
        // recorded.
        return {0, {}, {}};
    }
    auto response = answer.get();
    // A body streamed from a file reads here as the shell would send it.
    if (response.body_file) {
        response.body.resize(static_cast<std::size_t>(response.body_file->size()));
        std::size_t filled = 0;
        while (filled < response.body.size()) {
            // pread at explicit offsets leaves the descriptor's file position untouched.
            auto got = ::pread(response.body_file->fd(), response.body.data() + filled, response.body.size() - filled,
                               static_cast<off_t>(filled));
            if (got <= 0) {
                ADD_FAILURE() << "the file body of " << described << " ends early";
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        // Trims the body to what was read: a 10-byte file that yields 6 bytes and then end of file
        // leaves a 6-byte body.
        response.body.resize(filled);
    }
    return response;
}

} // namespace kivo::test
