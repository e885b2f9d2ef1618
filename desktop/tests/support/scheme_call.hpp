#pragma once
// Calls a scheme handler as the shell would and waits for its one answer, from whichever thread
// it comes.

#include "webshell/app.hpp"

#include <chrono>
#include <string>

namespace kivo::test {

// A GET, HEAD or POST as a page would send it; the requesting web view shows the local home page.
[[nodiscard]] webshell::SchemeRequest scheme_request(std::string url, std::string method = "GET",
                                                     std::string body = {}, std::string label = "local");

// Runs the handler and waits (at most the time-out) for its answer; a missing answer, or a second
// one, fails the calling test. A body streamed from a file is read into `body`.
[[nodiscard]] webshell::SchemeResponse call_scheme(
    webshell::App& app, const webshell::SchemeHandler& handler, webshell::SchemeRequest request,
    std::chrono::seconds timeout = std::chrono::seconds(30));

} // namespace kivo::test
