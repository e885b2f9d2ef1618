#pragma once
// The server probe: asks a platform server for its discovery document ("mobile/setup/" under its
// address) and turns whatever happens into a verdict for the launcher page. A probe never fails as
// an operation: every failure is a verdict.
//
// Each probe builds its own HTTP client (libcurl with OpenSSL) and drops it at the end: no
// connection, cache or cookie is shared between probes (only the compiled-in trust store, which is
// never changed). Probes wait on the network loop (transfers.hpp), never on a worker of the async
// runtime, so any number may wait at once, each ending by its own deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "text/json.hpp"
#include "url/url.hpp"

namespace kivo {

// The outcome of one probe.
// Invariants: backend_ok implies web_ok, web_ok implies address_ok, and latency_ms is 0 whenever
// no reply arrived.
struct ProbeResult {
    // The address text of the probed server (such as https://host/), never the discovery address.
    std::string url;
    // A client was built and the discovery address formed, so the request was attempted.
    bool address_ok = false;
    // The server answered with a document naming an accepted service that declares itself reachable.
    bool web_ok = false;
    // In addition the document declares the data service reachable and the status was 2xx.
    bool backend_ok = false;
    // From just before the request to the arrival of the reply's status line and headers.
    std::uint64_t latency_ms = 0;
    // The French sentence that the launcher page shows unchanged.
    std::string message;

    bool operator==(const ProbeResult&) const = default;
};

// The three keys of a server's discovery document that the probe reads; every other key is
// ignored. A value of another JSON type than the one named counts as absent.
struct DiscoveryDocument {
    // "service": "kivo-web" or "kevo-web" on a platform server.
    std::optional<std::string> service;
    // "reachable": the web platform declares itself available (the boolean true only).
    bool reachable = false;
    // "backend_reachable": the platform's data service is reachable (the boolean true only).
    bool backend_reachable = false;

    // Reads the keys from any JSON value; a value that is not an object has none of them.
    [[nodiscard]] static DiscoveryDocument from_json(const text::JsonValue& value);
};

// How a probe is made. The program only ever sets the deadline; the trust anchors are there for
// tests, which hand their own certificate authority.
struct ProbeOptions {
    // One total deadline for the whole exchange, from connecting to the end of the body.
    std::chrono::milliseconds deadline{10'000};
    // PEM certificates to trust instead of the compiled-in Mozilla set. Empty: the compiled set.
    std::string trust_anchors_pem;
};

// The longest discovery body read; a longer one counts as no document.
inline constexpr std::size_t MAX_DISCOVERY_BODY = 1024 * 1024;

// Probes the server with a deadline of timeout_secs seconds; the future receives the result.
[[nodiscard]] std::future<ProbeResult> probe_discovery(const url::URL& address, std::uint64_t timeout_secs);
// The same, completing by calling on_done on a worker of the async runtime.
void probe_discovery(const url::URL& address, std::uint64_t timeout_secs, std::function<void(ProbeResult)> on_done);
// The same two with explicit options.
[[nodiscard]] std::future<ProbeResult> probe_discovery(const url::URL& address, ProbeOptions options);
void probe_discovery(const url::URL& address, const ProbeOptions& options, std::function<void(ProbeResult)> on_done);

// Starts a probe and waits for its result, blocking the calling thread: for tests and benchmarks.
// The program's tasks pass on a callback instead, so that no worker waits on the network.
[[nodiscard]] ProbeResult run_probe(const url::URL& address, const ProbeOptions& options);

// The result of a probe that got no usable outcome: that url and message, latency 0, all flags false.
[[nodiscard]] ProbeResult transport_error_result(std::string_view url, std::string_view message);

// The discovery body as one JSON document (text::parse_strict_json); nothing otherwise.
[[nodiscard]] std::optional<text::JsonValue> parse_discovery_body(std::string_view body);

// The verdict on a reply: address_ok true, the flags and sentence from the document, the status
// and the latency.
[[nodiscard]] ProbeResult discovery_verdict(std::string_view url, bool status_2xx,
                                            const std::optional<text::JsonValue>& document,
                                            std::uint64_t latency_ms);

// How a request that got no reply failed, in the order the classes are looked for.
enum class TransportFailure {
    // The deadline passed, or the system gave up on an operation as timed out.
    TimedOut,
    // The connection could not be established: name, TCP, proxy or TLS handshake.
    Connect,
    // Anything else: after the connection was made, or without a known cause.
    Other,
};

// Classifies a libcurl failure: its result code, the system error it saw (CURLINFO_OS_ERRNO) and
// whether the TLS connection to the server had been established.
[[nodiscard]] TransportFailure classify_transport_failure(int curl_code, long os_errno, bool connected);
[[nodiscard]] std::string_view transport_failure_message(TransportFailure failure);

// Writes the compact JSON form of the result into the buffer: the keys url, address_ok, web_ok,
// backend_ok, latency_ms and message in this order. Fails only on text that is not UTF-8, with
// the JSON writer's error text.
[[nodiscard]] std::expected<void, std::string> serialize_probe_result(const ProbeResult& result, std::string& buffer);

// The reply of a probing command: the JSON text of the result, or the writer's error text.
[[nodiscard]] std::expected<std::string, std::string> probe_result_response(ProbeResult result);

} // namespace kivo
