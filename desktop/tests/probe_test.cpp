/*
 * Tests the discovery probe that the launcher uses to check a server address, from its pure parts
 * to real connections. First the verdict table, the classification of libcurl failures and the
 * compact JSON form of ProbeResult are tested without a network. Then ProbeServer starts one HTTPS
 * test server for the whole suite and runs probes against ports it serves with set behaviours,
 * reading its request logs to see what the client sent. Each test first unsets proxy variables
 * through ScopedEnv, which restores them afterwards, so the surroundings cannot route the probes.
 * The last tests run many probes at once on the async runtime to show that slow or silent servers
 * and name lookups hold only their own probe.
 */
#include "launcher/probe.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network/trust_anchors.hpp"
#include "network/trust_store.hpp"
#include "runtime/async_runtime.hpp"
#include "state/server_address.hpp"
#include "support/https_server.hpp"
#include "support/silent_resolver.hpp"
#include "url/url.hpp"

namespace kivo {

// Failures show the result as its JSON form.
void PrintTo(const ProbeResult& result, std::ostream* out) {
    *out << probe_result_response(result).value_or("(a result that is not UTF-8)");
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every verified message starts with this prefix, followed by the latency and " ms.".
constexpr std::string_view VERIFIED_PREFIX = "Connexion vérifiée en ";
constexpr std::string_view NO_DISCOVERY = "Ce serveur répond mais ne fournit pas la découverte KIVO. Vérifiez l’adresse.";
constexpr std::string_view NOT_KIVO = "Ce serveur n’est pas un Web KIVO.";
constexpr std::string_view BACKEND_DOWN = "Le Web KIVO répond, mais son service de données (Backend) est indisponible. "
                                          "Réessayez plus tard ou travaillez hors connexion.";
constexpr std::string_view TIMED_OUT = "Le serveur n’a pas répondu à temps. Vérifiez votre connexion Internet.";
constexpr std::string_view UNREACHABLE = "Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.";
constexpr std::string_view OTHER_FAILURE = "Échec de la connexion sécurisée au serveur.";

// The smallest document judged positive: the service name and both flags set to true.
constexpr std::string_view POSITIVE = R"({"service":"kivo-web","reachable":true,"backend_reachable":true})";

// ---------------------------------------------------------------------------------------------
// The verdict on a reply.

struct VerdictCase {
    const char* name;
    // Whether the reply's status was in the 200 range.
    bool status_2xx;
    // The body as JSON text, or std::nullopt when the reply had no readable document.
    std::optional<std::string_view> document;
    std::uint64_t latency_ms;
    bool web_ok;
    bool backend_ok;
    std::string message;
};

TEST(ProbeVerdict, FollowsTheTableInOrder) {
    // Checked in this order: no document, then a service that is exactly "kivo-web" or "kevo-web"
    // as a string with reachable exactly true, then backend_reachable exactly true and a 2xx
    // status; above 2500 ms a verified reply is called slow.
    const std::vector<VerdictCase> cases = {
        {"no document", true, std::nullopt, 12, false, false, std::string(NO_DISCOVERY)},
        {"positive at 2500 ms", true, POSITIVE, 2500, true, true, "Connexion vérifiée en 2500 ms."},
        {"positive at 2501 ms is slow", true, POSITIVE, 2501, true, true, "Connexion vérifiée, mais lente (2501 ms)."},
        {"positive at 0 ms", true, POSITIVE, 0, true, true, "Connexion vérifiée en 0 ms."},
        {"kevo-web", true, R"({"service":"kevo-web","reachable":true,"backend_reachable":true})", 312, true, true,
         "Connexion vérifiée en 312 ms."},
        {"service in capitals", true, R"({"service":"KIVO-WEB","reachable":true,"backend_reachable":true})", 5, false,
         false, std::string(NOT_KIVO)},
        {"service with a space", true, R"({"service":"kivo-web ","reachable":true,"backend_reachable":true})", 5,
         false, false, std::string(NOT_KIVO)},
        {"service not a string", true, R"({"service":["kivo-web"],"reachable":true})", 5, false, false,
         std::string(NOT_KIVO)},
        {"reachable as a string", true, R"({"service":"kivo-web","reachable":"true","backend_reachable":true})", 5,
         false, false, std::string(NOT_KIVO)},
        {"reachable as a number", true, R"({"service":"kivo-web","reachable":1,"backend_reachable":true})", 5, false,
         false, std::string(NOT_KIVO)},
        {"reachable false", true, R"({"service":"kivo-web","reachable":false,"backend_reachable":true})", 5, false,
         false, std::string(NOT_KIVO)},
        {"an array", true, R"([{"service":"kivo-web","reachable":true}])", 5, false, false, std::string(NOT_KIVO)},
        {"a string", true, R"("kivo-web")", 5, false, false, std::string(NOT_KIVO)},
        {"an empty object", true, "{}", 5, false, false, std::string(NOT_KIVO)},
        {"backend missing", true, R"({"service":"kivo-web","reachable":true})", 5, true, false,
         std::string(BACKEND_DOWN)},
        {"backend as a string", true, R"({"service":"kivo-web","reachable":true,"backend_reachable":"true"})", 5, true,
         false, std::string(BACKEND_DOWN)},
        {"positive but not 2xx", false, POSITIVE, 5, true, false, std::string(BACKEND_DOWN)},
        {"other keys ignored", true,
         R"({"version":"9","service":"kivo-web","reachable":true,"backend_reachable":true,"x":null})", 7, true, true,
         "Connexion vérifiée en 7 ms."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<text::JsonValue> document;
        if (c.document) {
            // Every document in the table must parse, so each case reaches the verdict rather than
            // failing at parsing.
            document = parse_discovery_body(*c.document);
            ASSERT_TRUE(document);
        }
        const auto result = discovery_verdict("https://host/", c.status_2xx, document, c.latency_ms);
        // The verdict always marks the address as valid and copies the latency into the result,
        // whatever the message.
        EXPECT_EQ(result, (ProbeResult{"https://host/", true, c.web_ok, c.backend_ok, c.latency_ms, c.message}));
    }
}

TEST(ProbeVerdict, TransportErrorResultHasNoFlagsAndNoLatency) {
    // A transport error keeps the given address and sentence, with every flag false and a latency
    // of 0.
    EXPECT_EQ(transport_error_result("https://host:8443/", "Adresse invalide."),
              (ProbeResult{"https://host:8443/", false, false, false, 0, "Adresse invalide."}));
}

// An operating-system "timed out" is a time-out even where libcurl calls it a connection
// failure; the rest is told apart by whether the connection stood. Real servers below show the
// cases that can be made on 127.0.0.1.
TEST(ProbeVerdict, ClassifiesFailuresTimeOutFirst) {
    struct Case {
        CURLcode code;
        long os_errno;
        bool connected;
        TransportFailure expected;
    };
    // ETIMEDOUT counts as a time-out under any code; before the connection stood, the resolve,
    // connect, TLS and receive errors listed are connect failures, while the same receive error
    // after it is Other, and so is running out of memory.
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, 0, false, TransportFailure::TimedOut},
        {CURLE_OPERATION_TIMEDOUT, 0, true, TransportFailure::TimedOut},
        {CURLE_COULDNT_CONNECT, ETIMEDOUT, false, TransportFailure::TimedOut},
        {CURLE_RECV_ERROR, ETIMEDOUT, true, TransportFailure::TimedOut},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, TransportFailure::Connect},
        {CURLE_COULDNT_RESOLVE_HOST, 0, false, TransportFailure::Connect},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, false, TransportFailure::Connect},
        {CURLE_PEER_FAILED_VERIFICATION, 0, false, TransportFailure::Connect},
        {CURLE_SSL_CONNECT_ERROR, ECONNRESET, false, TransportFailure::Connect},
        {CURLE_RECV_ERROR, ECONNRESET, false, TransportFailure::Connect},
        {CURLE_RECV_ERROR, ECONNRESET, true, TransportFailure::Other},
        {CURLE_GOT_NOTHING, 0, true, TransportFailure::Other},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, true, TransportFailure::Other},
        {CURLE_OUT_OF_MEMORY, 0, false, TransportFailure::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        SCOPED_TRACE(c.os_errno);
        EXPECT_EQ(classify_transport_failure(c.code, c.os_errno, c.connected), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The JSON form.

TEST(ProbeJson, IsCompactWithTheKeysInOrder) {
    // The keys always come in this order, without spaces between them.
    const ProbeResult result{"https://host/", true, true, true, 312, "Connexion vérifiée en 312 ms."};
    EXPECT_EQ(probe_result_response(result).value(),
              R"({"url":"https://host/","address_ok":true,"web_ok":true,"backend_ok":true,"latency_ms":312,)"
              R"("message":"Connexion vérifiée en 312 ms."})");

    std::string buffer = "before:";
    // serialize_probe_result appends to the buffer instead of replacing it, hence the "before:"
    // prefix kept in front.
    ASSERT_TRUE(serialize_probe_result(transport_error_result("https://h/", "a \"b\" \\ c\n\x01 é’"), buffer));
    EXPECT_EQ(buffer, R"(before:{"url":"https://h/","address_ok":false,"web_ok":false,"backend_ok":false,)"
                      R"("latency_ms":0,"message":"a \"b\" \\ c\n\u0001 é’"})");

    // The largest 64-bit value is written in full, not rounded through a floating-point number.
    const ProbeResult large{"https://h/", true, true, false, 18446744073709551615u, "x"};
    EXPECT_NE(probe_result_response(large).value().find(R"("latency_ms":18446744073709551615,)"), std::string::npos);
}

TEST(ProbeJson, TextThatIsNotUtf8FailsWithTheWritersError) {
    // A lone 0xFF byte is not UTF-8, so writing fails and the writer's error names the encoding.
    const auto response = probe_result_response(transport_error_result("https://h/", "\xff"));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("UTF-8"), std::string::npos) << response.error();
}

// ---------------------------------------------------------------------------------------------
// Probes of real servers on 127.0.0.1.

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    void set(const char* name, const std::string& value) {
        // Remembers the value before the first change only, so setting a name twice still restores
        // what was there before the test.
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    // Puts every touched variable back as it was, unsetting those that did not exist.
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const char* name) {
        if (!m_saved.contains(name)) {
            const char* value = std::getenv(name);
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    // A nullopt value means the variable was unset before the first change.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// REQUEST_METHOD is cleared with the proxy variables because, as a case below shows, its presence
// keeps the probe off the proxy.
const char* const PROXY_VARIABLES[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                       "all_proxy",   "NO_PROXY",    "no_proxy",   "REQUEST_METHOD"};

class ProbeServer : public ::testing::Test {
protected:
    // One server serves the whole suite; each test asks it for new ports with their own behaviour.
    static void SetUpTestSuite() { s_server = new test::HttpsTestServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    // Runs before each test, so a proxy set outside cannot send the local probes elsewhere.
    void SetUp() override {
        // The tests' own proxy settings never come from the surroundings.
        for (const char* name : PROXY_VARIABLES) {
            m_env.unset(name);
        }
    }

    static test::HttpsTestServer& server() { return *s_server; }

    // The form in which a result reports the address of a local test port.
    static std::string address_text(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

    // The server's address in normal form, as the launcher commands hand it to the probe.
    static url::URL address(std::uint16_t port) {
        auto normal = normalize_server_address("  127.0.0.1:" + std::to_string(port) + "/some/page ");
        EXPECT_TRUE(normal) << normal.error();
        EXPECT_EQ(normal->href(), address_text(port));
        // A failed normalization has already been reported; an empty URL lets the test go on to
        // its own failure.
        return normal.value_or(url::URL{});
    }

    static url::URL address_of(const std::string& text) {
        auto parsed = url::parse(text);
        EXPECT_TRUE(parsed) << text;
        return parsed.value_or(url::URL{});
    }

    // Options trusting the test authority, with a short deadline.
    static ProbeOptions trusting(std::chrono::milliseconds deadline = 5s) {
        // Trusts the test server's authority, which the compiled-in anchors do not include.
        ProbeOptions options;
        options.deadline = deadline;
        options.trust_anchors_pem = server().ca_pem();
        return options;
    }

    // Probes the given local port with the normalized address and a deadline of five seconds
    // unless another is given.
    ProbeResult probe(std::uint16_t port, std::chrono::milliseconds deadline = 5s) {
        return run_probe(address(port), trusting(deadline));
    }

    // A probe that got no reply: address_ok, no flags, no latency and this sentence.
    static void expect_no_reply(const ProbeResult& result, const std::string& url, std::string_view message) {
        // The whole result is compared, so a reply that sets any flag or latency fails this check.
        EXPECT_EQ(result, (ProbeResult{url, true, false, false, 0, std::string(message)}));
    }

    // Destroyed after each test, restoring the variables that SetUp or the test changed.
    ScopedEnv m_env;

private:
    static inline test::HttpsTestServer* s_server = nullptr;
};

TEST_F(ProbeServer, VerdictsOnRealReplies) {
    struct Case {
        const char* name;
        json behaviour;
        bool web_ok;
        bool backend_ok;
        std::string_view message; // empty: the verified sentence
    };
    // Whitespace around the document is accepted, but trailing text or a byte-order mark makes it
    // no document; a non-2xx status with a positive document means the backend is down; a redirect
    // without a document is not followed.
    const std::vector<Case> cases = {
        {"positive document", {{"body", POSITIVE}}, true, true, ""},
        {"kevo-web", {{"body", R"({"service":"kevo-web","reachable":true,"backend_reachable":true})"}}, true, true, ""},
        {"white space around the document", {{"body", std::string(" \r\n") + std::string(POSITIVE) + "\n\t "}}, true,
         true, ""},
        {"text after the document", {{"body", std::string(POSITIVE) + " {}"}}, false, false, NO_DISCOVERY},
        {"byte-order mark before the document", {{"body", "\xEF\xBB\xBF" + std::string(POSITIVE)}}, false, false,
         NO_DISCOVERY},
        {"503 with a positive document", {{"status", 503}, {"body", POSITIVE}}, true, false, BACKEND_DOWN},
        {"404 with a positive document", {{"status", 404}, {"body", POSITIVE}}, true, false, BACKEND_DOWN},
        {"302 with a positive document", {{"status", 302}, {"headers", {{"Location", "/elsewhere/"}}}, {"body", POSITIVE}},
         true, false, BACKEND_DOWN},
        {"302 without a document is not followed",
         {{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/mobile/setup/"}}}}, false, false,
         NO_DISCOVERY},
        {"backend down", {{"body", R"({"service":"kivo-web","reachable":true,"backend_reachable":false})"}}, true,
         false, BACKEND_DOWN},
        {"empty body", {{"body", ""}}, false, false, NO_DISCOVERY},
        {"an HTML page", {{"body", "<!doctype html><title>Accueil</title>"}}, false, false, NO_DISCOVERY},
        {"an array", {{"body", "[1,2]"}}, false, false, NOT_KIVO},
        {"another service", {{"body", R"({"service":"other","reachable":true,"backend_reachable":true})"}}, false,
         false, NOT_KIVO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = server().serve(c.behaviour);
        const auto result = probe(port);
        EXPECT_EQ(result.url, address_text(port));
        EXPECT_TRUE(result.address_ok);
        EXPECT_EQ(result.web_ok, c.web_ok);
        EXPECT_EQ(result.backend_ok, c.backend_ok);
        // Well under the 2500 ms limit, so a verified reply must carry the plain sentence and not
        // the slow one.
        EXPECT_LT(result.latency_ms, 5000u);
        if (c.message.empty()) {
            EXPECT_EQ(result.message, std::string(VERIFIED_PREFIX) + std::to_string(result.latency_ms) + " ms.");
        } else {
            EXPECT_EQ(result.message, c.message);
        }
    }
}

TEST_F(ProbeServer, SendsOneHttp11GetWithTheClientsSettings) {
    // The Set-Cookie of the first reply lets the second request show whether the client keeps
    // cookies between probes.
    const auto port = server().serve({{"body", POSITIVE}, {"headers", {{"Set-Cookie", "session=1; Path=/"}}}});
    ASSERT_TRUE(probe(port).backend_ok);
    ASSERT_TRUE(probe(port).backend_ok);
    const auto entries = server().log(port);
    // Two probes, two log entries: a probe sends one request and does not retry.
    ASSERT_EQ(entries.size(), 2u) << entries.dump();
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.dump());
        EXPECT_EQ(entry["request_line"], "GET /mobile/setup/ HTTP/1.1");
        // The server prefers h2: the client offered only http/1.1.
        EXPECT_EQ(entry["alpn"], "http/1.1");
        EXPECT_TRUE(entry["tls"] == "TLSv1.3" || entry["tls"] == "TLSv1.2");
        std::vector<std::string> headers = entry["headers"];
        EXPECT_EQ(std::count(headers.begin(), headers.end(), "user-agent:KIVO-Duziza-Desktop/0.1.0"), 1);
        EXPECT_EQ(std::count(headers.begin(), headers.end(), "accept:application/json"), 1);
        for (const auto& header : headers) {
            EXPECT_FALSE(header.starts_with("accept-encoding:"));
            EXPECT_FALSE(header.starts_with("cookie:"));
            // Only host, user-agent and accept are sent; no compression and no cookie from the
            // previous reply.
            EXPECT_TRUE(header.starts_with("host:") || header.starts_with("user-agent:") || header.starts_with("accept:"))
                << header;
        }
    }
}

TEST_F(ProbeServer, LatencyRunsFromTheRequestToTheHead) {
    // The reply's head is held back 0.3 seconds, so the latency must be at least 300 ms.
    const auto port = server().serve({{"body", POSITIVE}, {"delay", 0.3}});
    const auto result = probe(port);
    EXPECT_TRUE(result.backend_ok);
    EXPECT_GE(result.latency_ms, 300u);
    EXPECT_LT(result.latency_ms, 5000u);
    EXPECT_EQ(result.message, std::string(VERIFIED_PREFIX) + std::to_string(result.latency_ms) + " ms.");
}

TEST_F(ProbeServer, LatencyEndsWithTheHeadNotWithTheBodyOrItsTrailer) {
    // The head arrives at once and the chunked body 0.4 seconds later; a latency under 400 ms
    // shows the clock stopped at the head.
    const auto port = server().serve({{"mode", "chunked"}, {"body", POSITIVE}, {"body_delay", 0.4}});
    const auto result = probe(port);
    EXPECT_TRUE(result.backend_ok) << result.message;
    EXPECT_LT(result.latency_ms, 400u);
}

TEST_F(ProbeServer, ABodyStalledPastTheDeadlineIsNoDocumentWithTheHeadsLatency) {
    const auto port = server().serve({{"mode", "stall-body"}, {"body", POSITIVE}});
    // The head arrives, then the body stalls past the 700 ms deadline: the result is no document,
    // not a time-out, and keeps the head's latency.
    const auto result = probe(port, 700ms);
    EXPECT_EQ(result.url, address_text(port));
    EXPECT_TRUE(result.address_ok);
    EXPECT_FALSE(result.web_ok);
    EXPECT_EQ(result.message, NO_DISCOVERY);
    EXPECT_LT(result.latency_ms, 700u);
}

// Reading stops past 1 MiB: a server that streams without end does not make the probe allocate
// until the deadline, and such a body is no document.
TEST_F(ProbeServer, BodyIsReadUpToOneMebibyte) {
    const std::string document(POSITIVE);
    // Padding the positive document with spaces to exactly MAX_DISCOVERY_BODY bytes still passes,
    // since whitespace around the document is accepted; one byte more makes it no document.
    const std::string fits = document + std::string(MAX_DISCOVERY_BODY - document.size(), ' ');
    EXPECT_TRUE(probe(server().serve({{"body", fits}})).backend_ok);

    const auto too_long = probe(server().serve({{"body", fits + " "}}));
    EXPECT_TRUE(too_long.address_ok);
    EXPECT_EQ(too_long.message, NO_DISCOVERY);

    const auto port = server().serve({{"mode", "endless"}});
    const auto start = std::chrono::steady_clock::now();
    // A 30-second deadline, so finishing within 15 seconds shows that reading stopped at the
    // limit.
    const auto endless = probe(port, 30s);
    EXPECT_EQ(endless.message, NO_DISCOVERY);
    EXPECT_TRUE(endless.address_ok);
    // Well before the deadline: the probe stopped reading, it did not wait for the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(ProbeServer, FailuresWithoutReply) {
    struct Case {
        const char* name;
        json behaviour;
        std::string_view message;
    };
    // Silence and a late reply end as time-outs under the 400 ms deadline; an unknown authority or
    // a wrong host name is unreachable; a closed connection or a reply that is not HTTP is another
    // failure.
    const std::vector<Case> cases = {
        {"accepts and never answers", {{"mode", "silent"}}, TIMED_OUT},
        {"reads the request and never answers", {{"mode", "no-reply"}}, TIMED_OUT},
        {"answers too late", {{"body", POSITIVE}, {"delay", 2}}, TIMED_OUT},
        {"authority not trusted", {{"cert", "untrusted"}, {"body", POSITIVE}}, UNREACHABLE},
        {"certificate for another host", {{"cert", "wrong-host"}, {"body", POSITIVE}}, UNREACHABLE},
        {"closes after the request", {{"mode", "close"}}, OTHER_FAILURE},
        {"answers something that is not HTTP", {{"mode", "garbage"}}, OTHER_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = server().serve(c.behaviour);
        expect_no_reply(probe(port, 400ms), address_text(port), c.message);
    }

    // A port where connections are refused is unreachable, like a host that does not resolve.
    const auto refused = server().refused_port();
    expect_no_reply(probe(refused), address_text(refused), UNREACHABLE);

    // The .invalid top-level domain never resolves, so the probe fails at lookup.
    const std::string unknown = "https://kivo-probe-test.invalid/";
    expect_no_reply(run_probe(address_of(unknown), trusting()), unknown, UNREACHABLE);
}

TEST_F(ProbeServer, AnAddressWithoutAJoinablePathIsInvalid) {
    // A mailto address has no path the discovery path can be joined to, so the result says the
    // address itself is invalid.
    const auto result = run_probe(address_of("mailto:someone@example.org"), trusting());
    EXPECT_EQ(result, (ProbeResult{"mailto:someone@example.org", false, false, false, 0, "Adresse invalide."}));
}

// The program trusts its compiled-in anchors only: neither the test authority nor OpenSSL's
// default store (which SSL_CERT_FILE and SSL_CERT_DIR point at here) make a server trusted.
TEST_F(ProbeServer, CompiledAnchorsAloneDecide) {
    // Every compiled-in anchor reaches the store that the client is given.
    EXPECT_GT(MOZILLA_TRUST_ANCHOR_COUNT, 100u);
    // Parsing the compiled-in anchors finds every one of them, and a store made from them exists.
    EXPECT_EQ(parse_trust_store(MOZILLA_TRUST_ANCHORS).count, MOZILLA_TRUST_ANCHOR_COUNT);
    EXPECT_NE(compiled_trust_store(), nullptr);
    // The usual OpenSSL and curl variables all point at the test authority; none of them may make
    // its server trusted.
    m_env.set("SSL_CERT_FILE", server().ca_file().string());
    m_env.set("SSL_CERT_DIR", server().ca_file().parent_path().string());
    m_env.set("CURL_CA_BUNDLE", server().ca_file().string());
    const auto port = server().serve({{"body", POSITIVE}});
    // No trust_anchors_pem given, so only the compiled anchors apply and the test server is
    // unreachable.
    ProbeOptions compiled;
    compiled.deadline = 5s;
    expect_no_reply(run_probe(address(port), compiled), address_text(port), UNREACHABLE);
    // The same server with the test authority handed over is verified.
    EXPECT_TRUE(probe(port).backend_ok);
}

TEST_F(ProbeServer, ProxiesComeFromTheEnvironment) {
    const auto target = server().serve({{"body", POSITIVE}});
    struct Case {
        const char* name;
        std::map<std::string, std::string> env; // "$proxy" and "$other" stand for proxy addresses
        bool through_proxy;
        bool through_other;
    };
    const std::vector<Case> cases = {
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://$proxy"}}, true, false},
        {"https_proxy", {{"https_proxy", "http://$proxy"}}, true, false},
        {"upper case first", {{"HTTPS_PROXY", "http://$proxy"}, {"https_proxy", "http://$other"}}, true, false},
        {"ALL_PROXY without HTTPS_PROXY", {{"ALL_PROXY", "http://$proxy"}}, true, false},
        {"all_proxy", {{"all_proxy", "$proxy"}}, true, false},
        {"HTTPS_PROXY before ALL_PROXY", {{"ALL_PROXY", "http://$other"}, {"HTTPS_PROXY", "http://$proxy"}}, true,
         false},
        {"HTTP_PROXY is for http addresses", {{"HTTP_PROXY", "http://$proxy"}}, false, false},
        {"host in NO_PROXY", {{"HTTPS_PROXY", "http://$proxy"}, {"NO_PROXY", "example.org, 127.0.0.1"}}, false, false},
        {"host in no_proxy", {{"HTTPS_PROXY", "http://$proxy"}, {"no_proxy", "127.0.0.1"}}, false, false},
        {"host not in NO_PROXY", {{"HTTPS_PROXY", "http://$proxy"}, {"NO_PROXY", "example.org"}}, true, false},
        {"REQUEST_METHOD set", {{"HTTPS_PROXY", "http://$proxy"}, {"REQUEST_METHOD", "GET"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case asks for two proxies, and their logs show which one, if any, the probe went
        // through.
        const auto proxy = server().proxy();
        const auto other = server().proxy();
        // Local to the case, so its variables are gone before the next case sets its own.
        ScopedEnv env;
        for (const auto& [name, value] : c.env) {
            std::string text = value;
            if (auto at = text.find("$proxy"); at != std::string::npos) {
                text.replace(at, 6, "127.0.0.1:" + std::to_string(proxy));
            }
            if (auto at = text.find("$other"); at != std::string::npos) {
                text.replace(at, 6, "127.0.0.1:" + std::to_string(other));
            }
            env.set(name.c_str(), text);
        }
        const auto result = probe(target);
        EXPECT_TRUE(result.backend_ok) << result.message;
        EXPECT_EQ(result.url, address_text(target));
        const auto seen = server().log(proxy);
        const auto seen_other = server().log(other);
        EXPECT_EQ(seen.size(), c.through_proxy ? 1u : 0u) << seen.dump();
        EXPECT_EQ(seen_other.size(), c.through_other ? 1u : 0u) << seen_other.dump();
        // Through a proxy, the probe must open a CONNECT tunnel to the target port rather than
        // send the request in the clear.
        if (c.through_proxy && seen.size() == 1) {
            EXPECT_EQ(seen[0]["method"], "CONNECT");
            EXPECT_EQ(seen[0]["target"], "127.0.0.1:" + std::to_string(target));
        }
    }
}

TEST_F(ProbeServer, ThroughAProxyOnlyTheServersReplyCounts) {
    const auto target = server().serve({{"body", POSITIVE}});
    // A proxy that refuses connections makes the server unreachable, even though the server itself
    // is up.
    m_env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(server().refused_port()));
    expect_no_reply(probe(target), address_text(target), UNREACHABLE);

    // The proxy's "200 Connection established" is no reply of the server.
    const auto proxy = server().proxy();
    m_env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy));
    const auto silent = server().serve({{"mode", "no-reply"}});
    // The proxy does answer, but a target that never replies still ends as a time-out: the
    // tunnel's success is not taken as the server's reply.
    expect_no_reply(probe(silent, 400ms), address_text(silent), TIMED_OUT);
    EXPECT_EQ(server().log(proxy).size(), 1u);
}

// Probes run at once on the async runtime, each with its own client: a server that never
// answers holds only its own probe.
TEST_F(ProbeServer, ProbesRunAtOnceAndIndependently) {
    const auto silent = server().serve({{"mode", "no-reply"}});
    std::vector<std::uint16_t> good;
    for (int i = 0; i < 4; ++i) {
        good.push_back(server().serve({{"body", POSITIVE}, {"delay", 0.2}}));
    }
    // Started first, with a 1.5-second deadline against a server that never answers.
    auto held = probe_discovery(address(silent), trusting(1500ms));
    std::vector<std::future<ProbeResult>> answered;
    for (const auto port : good) {
        answered.push_back(probe_discovery(address(port), trusting()));
    }
    for (size_t i = 0; i < good.size(); ++i) {
        SCOPED_TRACE(i);
        // Each healthy probe, delayed 0.2 seconds, must be ready within a second, so none waited
        // behind the silent one.
        ASSERT_EQ(answered[i].wait_for(1s), std::future_status::ready);
        const auto result = answered[i].get();
        EXPECT_EQ(result.url, address_text(good[i]));
        EXPECT_TRUE(result.backend_ok);
        EXPECT_GE(result.latency_ms, 200u);
    }
    // Still pending when the healthy ones are done, then ends as a time-out at its own deadline.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
    expect_no_reply(held.get(), address_text(silent), TIMED_OUT);
}

// Probes wait on the network, not on the async runtime's workers: more silent servers than there
// are workers hold neither a healthy probe started after them nor one another past their deadline.
TEST_F(ProbeServer, SilentServersHoldNoWorkerAndNoOtherProbe) {
    using Clock = std::chrono::steady_clock;
    // When a probe's callback ran, with the result it gave.
    struct Done {
        Clock::time_point at;
        ProbeResult result;
    };
    const auto silent = server().serve({{"mode", "silent"}});
    const auto healthy = server().serve({{"body", POSITIVE}});
    constexpr auto deadline = 1500ms;
    // What each probe reports, with the moment it reported, through the callback the commands use.
    auto start = [](std::uint16_t port, std::chrono::milliseconds probe_deadline) {
        auto done = std::make_shared<std::promise<Done>>();
        auto future = done->get_future();
        probe_discovery(address(port), trusting(probe_deadline),
                        [done](ProbeResult result) { done->set_value({Clock::now(), std::move(result)}); });
        return future;
    };

    // Room for a loaded machine (the sanitizer builds run slower): far less than the whole deadline
    // that a probe waiting behind a silent one would add.
    constexpr auto slack = 400ms;
    // Two more silent probes than there are workers, so a probe that held a worker would leave the
    // healthy one without one.
    const std::size_t silent_count = async_runtime::worker_count() + 2;
    std::vector<Clock::time_point> began;
    std::vector<std::future<Done>> held;
    for (std::size_t i = 0; i < silent_count; ++i) {
        began.push_back(Clock::now());
        held.push_back(start(silent, deadline));
    }
    const auto healthy_began = Clock::now();
    auto answered = start(healthy, 5s);

    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
    const auto healthy_done = answered.get();
    EXPECT_TRUE(healthy_done.result.backend_ok) << healthy_done.result.message;
    // The healthy probe may take its own latency plus the slack, but not the 1.5 seconds a wait
    // behind a silent probe would add.
    EXPECT_LE(healthy_done.at - healthy_began, std::chrono::milliseconds(healthy_done.result.latency_ms) + slack);
    for (std::size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(held[i].wait_for(10s), std::future_status::ready);
        const auto done = held[i].get();
        expect_no_reply(done.result, address_text(silent), TIMED_OUT);
        // libcurl's timers count whole milliseconds: a deadline may fire a fraction of one early.
        EXPECT_GE(done.at - began[i], deadline - 1ms);
        EXPECT_LE(done.at - began[i], deadline + slack);
    }
}

// A name lookup that never gets an answer ends with its probe's deadline, and holds no other
// probe: healthy probes started after that deadline, spread over every network loop, answer at
// once instead of waiting for the resolver to give up.
TEST_F(ProbeServer, AnUnansweredNameLookupHoldsOnlyItsOwnProbe) {
    KIVO_RUN_UNDER_SILENT_RESOLVER();
    using Clock = std::chrono::steady_clock;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto healthy = server().serve({{"body", POSITIVE}});
    constexpr auto deadline = test::UNANSWERED_DEADLINE;
    constexpr auto slack = test::UNANSWERED_SLACK;
    constexpr auto healthy_bound = 4s;
    // The deadline plus twice the healthy bound must fit before the resolver gives up, so every
    // probe below runs while the lookups still hang.
    static_assert(deadline + healthy_bound * 2 < test::SILENT_RESOLVER_TIMEOUT);
    // The network loops and the async runtime's workers exist from the first probe on.
    std::promise<void> warmed;
    // A first probe starts the network loops and workers, so the thread count taken after it is
    // the baseline.
    probe_discovery(address(healthy), trusting(), [&warmed](ProbeResult) { warmed.set_value(); });
    warmed.get_future().wait();
    const auto threads_before = test::live_threads();

    constexpr std::size_t silent_count = 8;
    const std::string silent_text = std::string("https://") + test::UNANSWERED_HOST + "/";
    std::vector<std::promise<std::pair<Clock::time_point, ProbeResult>>> silent(silent_count);
    const auto silent_began = Clock::now();
    for (auto& done : silent) {
        probe_discovery(address_of(silent_text), trusting(deadline),
                        [&done](ProbeResult result) { done.set_value({Clock::now(), std::move(result)}); });
    }
    // Waits past the silent probes' deadline, so the healthy probes start only after those probes
    // have given up.
    std::this_thread::sleep_until(silent_began + deadline + 300ms);

    // Probes are dealt to the loops in turn, one loop per core: twice as many reach each of them.
    const std::size_t count = 2 * std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::future<ProbeResult>> answered;
    const auto healthy_began = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        answered.push_back(probe_discovery(address(healthy), trusting()));
    }
    Clock::duration slowest{};
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const auto result = answered[i].get();
        slowest = std::max(slowest, Clock::now() - healthy_began);
        // Verified, and not called slow.
        EXPECT_TRUE(result.message.starts_with(VERIFIED_PREFIX)) << result.message;
    }
    // All healthy probes must finish well within the bound, instead of waiting for the hanging
    // lookups.
    EXPECT_LT(slowest, healthy_bound);

    Clock::duration silent_longest{};
    for (auto& done : silent) {
        auto [at, result] = done.get_future().get();
        expect_no_reply(result, silent_text, TIMED_OUT);
        silent_longest = std::max(silent_longest, at - silent_began);
    }
    // Each silent probe ends near its deadline, even though its lookup goes on.
    EXPECT_LT(silent_longest, deadline + slack);
    std::cout << "unanswered lookup: " << silent_count << " probes ended after at most "
              << duration_cast<milliseconds>(silent_longest).count() << " ms (deadline "
              << milliseconds(deadline).count() << " ms); slowest of " << count
              << " healthy probes started after them: " << duration_cast<milliseconds>(slowest).count() << " ms\n";

    // The lookups given up on end when the resolver gives up on them: nothing of them is left.
    const auto threads_abandoned = test::live_threads();
    const auto resolver_gave_up = silent_began + test::SILENT_RESOLVER_TIMEOUT;
    std::this_thread::sleep_until(resolver_gave_up);
    // Polls for up to 10 seconds after the resolver gives up until the thread count falls back to
    // the baseline.
    while (test::live_threads() > threads_before && Clock::now() < resolver_gave_up + 10s) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(test::live_threads(), threads_before);
    std::cout << "threads: " << threads_before << " before, " << threads_abandoned << " while the lookups ran, "
              << test::live_threads() << " once the resolver gave up\n";
}

TEST_F(ProbeServer, CompletesWithACallbackOnAWorker) {
    // The program's own entry points trust only the compiled anchors, so the test server's
    // certificate is refused here; what matters is how the result arrives.
    const auto port = server().serve({{"body", POSITIVE}});
    std::promise<std::pair<ProbeResult, std::thread::id>> done;
    // The overload taking a plain number and a callback; the result arrives on a thread other than
    // the test's.
    probe_discovery(address(port), 5, [&done](ProbeResult result) {
        done.set_value({std::move(result), std::this_thread::get_id()});
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [result, thread] = future.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    expect_no_reply(result, address_text(port), UNREACHABLE);

    // Without a callback the same overload returns a future, which gets the same unreachable
    // result.
    auto by_future = probe_discovery(address(port), 5);
    ASSERT_EQ(by_future.wait_for(10s), std::future_status::ready);
    expect_no_reply(by_future.get(), address_text(port), UNREACHABLE);
}

} // namespace
} // namespace kivo
