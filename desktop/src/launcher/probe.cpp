#include "launcher/probe.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "network/transfers.hpp"
#include "network/trust_anchors.hpp"
#include "network/trust_store.hpp"
#include "runtime/async_runtime.hpp"

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view USER_AGENT = "KIVO-Duziza-Desktop/0.1.0";
constexpr std::string_view DISCOVERY_ROUTE = "mobile/setup/";

constexpr std::string_view MESSAGE_NO_CLIENT = "Test réseau indisponible sur ce poste.";
constexpr std::string_view MESSAGE_BAD_ADDRESS = "Adresse invalide.";
constexpr std::string_view MESSAGE_TIMED_OUT =
    "Le serveur n’a pas répondu à temps. Vérifiez votre connexion Internet.";
constexpr std::string_view MESSAGE_UNREACHABLE =
    "Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.";
constexpr std::string_view MESSAGE_OTHER_FAILURE = "Échec de la connexion sécurisée au serveur.";
constexpr std::string_view MESSAGE_NO_DISCOVERY =
    "Ce serveur répond mais ne fournit pas la découverte KIVO. Vérifiez l’adresse.";
constexpr std::string_view MESSAGE_NOT_KIVO = "Ce serveur n’est pas un Web KIVO.";
constexpr std::string_view MESSAGE_BACKEND_DOWN =
    "Le Web KIVO répond, mais son service de données (Backend) est indisponible. "
    "Réessayez plus tard ou travaillez hors connexion.";

// Above this latency a verified server is called slow.
constexpr std::uint64_t SLOW_LATENCY_MS = 2500;

using transfers::CurlEasy;
using transfers::CurlList;

// The value of the first of the environment variables that is set and not empty.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return std::string(value);
        }
    }
    return std::nullopt;
}

// The proxy settings for an address of this scheme, from the environment only. They are always
// set on the client, so that libcurl's own reading of the environment never decides.
struct ProxyChoice {
    // Empty: no proxy.
    std::string proxy;
    // Hosts reached directly, comma-separated.
    std::string no_proxy;
};

ProxyChoice proxy_from_environment(std::string_view scheme) {
    // Under a CGI server REQUEST_METHOD is set and HTTP_PROXY may come from a request's "Proxy"
    // header, so no proxy variable is trusted at all.
    if (std::getenv("REQUEST_METHOD") != nullptr) {
        return {};
    }
    std::optional<std::string> proxy;
    if (scheme == "https") {
        proxy = first_env({"HTTPS_PROXY", "https_proxy"});
    } else if (scheme == "http") {
        proxy = first_env({"HTTP_PROXY", "http_proxy"});
    }
    if (!proxy) {
        proxy = first_env({"ALL_PROXY", "all_proxy"});
    }
    if (!proxy) {
        return {};
    }
    return {std::move(*proxy), first_env({"NO_PROXY", "no_proxy"}).value_or("")};
}

// What the client's callbacks gather during one exchange.
struct Exchange {
    Clock::time_point start;
    // When the status line and headers of the final (non-1xx) reply had all arrived.
    std::optional<Clock::time_point> head_at;
    // The status of the head being read.
    int status = 0;
    int final_status = 0;
    std::string body;
    bool body_too_large = false;
};

int parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK"
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) {
        return 0;
    }
    int code = 0;
    const char* first = line.data() + space + 1;
    const auto [end, error] = std::from_chars(first, first + 3, code);
    return error == std::errc() && end == first + 3 ? code : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (exchange->head_at) {
        // Trailers of a chunked body come through here too; the head has been seen.
        return length;
    }
    if (line.starts_with("HTTP/")) {
        exchange->status = parse_status_line(line);
    } else if (line == "\r\n" || line == "\n") {
        // The end of a head. Interim 1xx heads are followed by the real reply.
        if (exchange->status < 100 || exchange->status >= 200) {
            exchange->head_at = Clock::now();
            exchange->final_status = exchange->status;
        }
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (exchange->body.size() + length > MAX_DISCOVERY_BODY) {
        // A discovery document is a few hundred bytes. A server that sends without end must not
        // make the program allocate until the deadline: stop reading, the body is no document.
        exchange->body_too_large = true;
        return 0;
    }
    exchange->body.append(data, length);
    return length;
}

// TLS 1.2 and 1.3 only.
constexpr long TLS_VERSIONS = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);

long deadline_for_curl(std::chrono::milliseconds deadline) {
    // libcurl reads 0 as "no time-out"; the shortest deadline it takes is 1 ms.
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(deadline.count(), 1, LONG_MAX));
}

// Hands the prepared trust store to the TLS context of the connection to the server.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Builds the client with every setting of the probe. Empty when one of them is refused or the
// trust anchors cannot be loaded.
CurlEasy build_client(std::string_view scheme, const ProbeOptions& options, X509_STORE* trust_store,
                      Exchange& exchange, curl_slist* headers) {
    if (!transfers::curl_ready() || trust_store == nullptr) {
        return nullptr;
    }
    CurlEasy client(curl_easy_init());
    if (!client) {
        return nullptr;
    }
    CURL* handle = client.get();
    const std::string_view anchors =
        options.trust_anchors_pem.empty() ? MOZILLA_TRUST_ANCHORS : std::string_view(options.trust_anchors_pem);
    curl_blob anchor_blob{const_cast<char*>(anchors.data()), anchors.size(), CURL_BLOB_COPY};
    const ProxyChoice proxy = proxy_from_environment(scheme);
    const long deadline = deadline_for_curl(options.deadline);
    const std::string user_agent(USER_AGENT);

    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_USERAGENT, user_agent.c_str());
    // The network loop's thread must not get signals from the resolver's time-outs.
    set(CURLOPT_NOSIGNAL, 1L);
    // Transfers share the network loop's connection and name caches: this one takes nothing from
    // them and leaves nothing in them, as if its client were the only one.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // libcurl keeps a certificate store per multi handle and would hand one probe's anchors to the
    // next: each probe gets the store of its own options (see on_ssl_context) and nothing else.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // One deadline for everything; the connect time-out is set to it too, so that libcurl's own
    // default of 300 s never shortens a longer deadline.
    set(CURLOPT_TIMEOUT_MS, deadline);
    set(CURLOPT_CONNECTTIMEOUT_MS, deadline);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_ENABLE_ALPN, 1L);
    set(CURLOPT_SSLVERSION, TLS_VERSIONS);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the anchors handed here: no CA file or folder, the system's or libcurl's default. The
    // server's certificate is checked against the store prepared before the exchange (see
    // trust_store.hpp); a TLS proxy, rare enough, gets the same anchors as a bundle.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust_store));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &anchor_blob);
    set(CURLOPT_PROXY_SSLVERSION, TLS_VERSIONS);
    set(CURLOPT_PROXY, proxy.proxy.c_str());
    set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    // The CONNECT reply of a proxy is not the server's reply.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &exchange);
    // No cookie engine is ever enabled and no Accept-Encoding is set: libcurl's defaults.
    if (!ok) {
        return nullptr;
    }
    return client;
}

bool is_accepted_service(const std::optional<std::string>& service) {
    return service == "kivo-web" || service == "kevo-web";
}

} // namespace

std::optional<text::JsonValue> parse_discovery_body(std::string_view body) {
    // Only the three top-level keys are read: nested containers are checked, not kept.
    return text::parse_strict_json(body, 1);
}

DiscoveryDocument DiscoveryDocument::from_json(const text::JsonValue& value) {
    using Kind = text::JsonValue::Kind;
    DiscoveryDocument document;
    if (const auto* service = value.member("service"); service != nullptr && service->kind == Kind::string) {
        document.service = service->string;
    }
    if (const auto* reachable = value.member("reachable"); reachable != nullptr && reachable->kind == Kind::boolean) {
        document.reachable = reachable->boolean;
    }
    if (const auto* backend = value.member("backend_reachable"); backend != nullptr && backend->kind == Kind::boolean) {
        document.backend_reachable = backend->boolean;
    }
    return document;
}

ProbeResult transport_error_result(std::string_view url, std::string_view message) {
    return ProbeResult{std::string(url), false, false, false, 0, std::string(message)};
}

ProbeResult discovery_verdict(std::string_view url, bool status_2xx, const std::optional<text::JsonValue>& document,
                              std::uint64_t latency_ms) {
    ProbeResult result{std::string(url), true, false, false, latency_ms, {}};
    if (!document) {
        result.message = MESSAGE_NO_DISCOVERY;
        return result;
    }
    const auto discovery = DiscoveryDocument::from_json(*document);
    if (!is_accepted_service(discovery.service) || !discovery.reachable) {
        result.message = MESSAGE_NOT_KIVO;
        return result;
    }
    result.web_ok = true;
    if (discovery.backend_reachable && status_2xx) {
        result.backend_ok = true;
        const std::string latency = std::to_string(latency_ms);
        result.message = latency_ms <= SLOW_LATENCY_MS ? "Connexion vérifiée en " + latency + " ms."
                                                       : "Connexion vérifiée, mais lente (" + latency + " ms).";
        return result;
    }
    result.message = MESSAGE_BACKEND_DOWN;
    return result;
}

TransportFailure classify_transport_failure(int curl_code, long os_errno, bool connected) {
    const auto code = static_cast<CURLcode>(curl_code);
    if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
        return TransportFailure::TimedOut;
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return TransportFailure::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        // The same failures of the socket are connection failures while the connection (through a
        // proxy, then TLS) is being set up, and later ones once it stands.
        return connected ? TransportFailure::Other : TransportFailure::Connect;
    default:
        return TransportFailure::Other;
    }
}

std::string_view transport_failure_message(TransportFailure failure) {
    switch (failure) {
    case TransportFailure::TimedOut:
        return MESSAGE_TIMED_OUT;
    case TransportFailure::Connect:
        return MESSAGE_UNREACHABLE;
    case TransportFailure::Other:
        break;
    }
    return MESSAGE_OTHER_FAILURE;
}

namespace {

// Everything one probe holds between its start and its completion.
struct ProbeTransfer {
    std::string address_text;
    Exchange exchange;
    CurlList headers;
    // The anchors handed by a test are parsed for this probe alone; the compiled ones once.
    ParsedTrustStore own_anchors;
};

// The verdict once the transfer has ended.
ProbeResult probe_outcome(CURL* client, CURLcode code, const ProbeTransfer& probe) {
    const Exchange& exchange = probe.exchange;
    if (!exchange.head_at) {
        long os_errno = 0;
        curl_off_t appconnect = 0;
        curl_easy_getinfo(client, CURLINFO_OS_ERRNO, &os_errno);
        curl_easy_getinfo(client, CURLINFO_APPCONNECT_TIME_T, &appconnect);
        // A transfer that ended without error but without a head has no known cause either.
        const auto failure = code == CURLE_OK ? TransportFailure::Other
                                              : classify_transport_failure(code, os_errno, appconnect > 0);
        auto result = transport_error_result(probe.address_text, transport_failure_message(failure));
        result.address_ok = true;
        return result;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(*exchange.head_at - exchange.start);
    const auto latency_ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
    const bool status_2xx = exchange.final_status >= 200 && exchange.final_status <= 299;
    std::optional<text::JsonValue> document;
    if (code == CURLE_OK && !exchange.body_too_large) {
        document = parse_discovery_body(exchange.body);
    }
    return discovery_verdict(probe.address_text, status_2xx, document, latency_ms);
}

// Starts the probe on the network loop. `deliver` is called once with the result: on the calling
// thread when the request cannot be made, else on the network loop's thread (so it must be short).
void start_probe(const url::URL& address, const ProbeOptions& options, std::function<void(ProbeResult)> deliver) {
    auto probe = std::make_shared<ProbeTransfer>();
    probe->address_text = address.href();
    probe->headers.reset(curl_slist_append(nullptr, "Accept: application/json"));
    X509_STORE* trust_store = nullptr;
    if (options.trust_anchors_pem.empty()) {
        trust_store = compiled_trust_store();
    } else {
        probe->own_anchors = parse_trust_store(options.trust_anchors_pem);
        trust_store = probe->own_anchors.store.get();
    }
    CurlEasy client;
    if (probe->headers) {
        client = build_client(address.scheme(), options, trust_store, probe->exchange, probe->headers.get());
    }
    if (!client) {
        deliver(transport_error_result(probe->address_text, MESSAGE_NO_CLIENT));
        return;
    }
    const auto discovery = url::parse(DISCOVERY_ROUTE, &address);
    const std::string discovery_text = discovery ? discovery->href() : std::string();
    if (!discovery || curl_easy_setopt(client.get(), CURLOPT_URL, discovery_text.c_str()) != CURLE_OK) {
        deliver(transport_error_result(probe->address_text, MESSAGE_BAD_ADDRESS));
        return;
    }

    probe->exchange.start = Clock::now();
    transfers::start(std::move(client), [probe, deliver = std::move(deliver)](CURL* handle, CURLcode code) {
        deliver(probe_outcome(handle, code, *probe));
    });
}

ProbeOptions options_for(std::uint64_t timeout_secs) {
    ProbeOptions options;
    options.deadline = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, LONG_MAX / 1000));
    return options;
}

} // namespace

ProbeResult run_probe(const url::URL& address, const ProbeOptions& options) {
    return probe_discovery(address, options).get();
}

std::future<ProbeResult> probe_discovery(const url::URL& address, ProbeOptions options) {
    auto promise = std::make_shared<std::promise<ProbeResult>>();
    auto future = promise->get_future();
    start_probe(address, options, [promise](ProbeResult result) { promise->set_value(std::move(result)); });
    return future;
}

std::future<ProbeResult> probe_discovery(const url::URL& address, std::uint64_t timeout_secs) {
    return probe_discovery(address, options_for(timeout_secs));
}

void probe_discovery(const url::URL& address, std::uint64_t timeout_secs, std::function<void(ProbeResult)> on_done) {
    probe_discovery(address, options_for(timeout_secs), std::move(on_done));
}

void probe_discovery(const url::URL& address, const ProbeOptions& options, std::function<void(ProbeResult)> on_done) {
    auto shared_done = std::make_shared<std::function<void(ProbeResult)>>(std::move(on_done));
    start_probe(address, options, [shared_done](ProbeResult result) {
        async_runtime::spawn([shared_done, result = std::move(result)]() mutable { (*shared_done)(std::move(result)); });
    });
}

std::expected<void, std::string> serialize_probe_result(const ProbeResult& result, std::string& buffer) {
    nlohmann::ordered_json object;
    object["url"] = result.url;
    object["address_ok"] = result.address_ok;
    object["web_ok"] = result.web_ok;
    object["backend_ok"] = result.backend_ok;
    object["latency_ms"] = result.latency_ms;
    object["message"] = result.message;
    try {
        buffer += object.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

std::expected<std::string, std::string> probe_result_response(ProbeResult result) {
    std::string buffer;
    if (auto written = serialize_probe_result(result, buffer); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return buffer;
}

} // namespace kivo
