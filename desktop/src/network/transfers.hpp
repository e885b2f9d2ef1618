#pragma once
// The program's network loops: threads of their own, one per core, drive every HTTP transfer
// (probes, the update feed, update packages) through libcurl's multi interface, so that waiting on
// the network never holds a worker of the async runtime and any number of transfers wait side by
// side, each bounded by its own deadline (CURLOPT_TIMEOUT_MS, which a loop honours at the
// millisecond) or by its own rule on progress (a progress callback, which a loop calls for every
// transfer at least once a second, also while nothing arrives). Transfers are dealt to the loops in turn. A name lookup runs beside its loop and
// never holds it: a transfer whose deadline passes during its lookup ends then, and the lookup is
// left to end on its own thread, its answer dropped.
//
// Transfers are handed over fully configured. Their callbacks (header, write, TLS context) and
// their completion run on their loop's thread: they must be short and must never wait on another
// thread. Work that can take longer (a settings save, a window question, a signature check over a
// whole file) is posted from the completion to the async runtime.

#include <functional>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace kivo::transfers {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// libcurl's global set-up, which must not race with other threads: done once, before the first
// handle is made. False when it failed.
[[nodiscard]] bool curl_ready();

// Called once when the transfer has ended, with its result (CURLE_OK or its failure) and the
// handle, still alive for curl_easy_getinfo; the handle is cleaned up right after. Loop thread.
using Completion = std::function<void(CURL* handle, CURLcode result)>;

// The failure of a transfer said in a French sentence for the user, to follow a colon: lower
// case first, a full stop at the end. libcurl's own descriptions are English and never shown.
[[nodiscard]] std::string failure_sentence(CURLcode code);

// Hands the transfer to the loop, which starts at first use. Any thread. A transfer that the loop
// cannot take completes at once with CURLE_FAILED_INIT.
void start(CurlEasy handle, Completion on_done);

} // namespace kivo::transfers
