// The probe against the local HTTPS test server, next to the curl command on the same server.
//
// Usage: probe_bench [runs]
//
// Both clients make `runs` requests for the discovery document, interleaved one by one, each
// with a fresh connection (name resolution, TCP, TLS handshake). Printed: the medians of the
// probe's latency_ms and of curl's time to first byte (-w '%{time_starttransfer}'), their ratio,
// and the medians of the whole exchange (the probe's run_probe call, curl's time_total).
// Two series: both clients trusting the test authority alone, then both trusting the whole
// compiled-in Mozilla set with the test authority added, as the program loads its anchors for
// every probe.
// Then probes in a crowd (see run_crowd), against nginx and against the Python test server.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/probe.hpp"
#include "network/trust_anchors.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "url/url.hpp"

namespace {

constexpr const char* DISCOVERY_BODY = R"({"service":"kivo-web","reachable":true,"backend_reachable":true})";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return sum / static_cast<double>(values.size());
}

struct CurlTimes {
    double first_byte_ms;
    double total_ms;
};

CurlTimes run_curl(const std::string& ca_file, const std::string& address) {
    const std::string command = "curl --silent --show-error --http1.1 --cacert '" + ca_file +
                                "' -H 'Accept: application/json' -o /dev/null "
                                "-w '%{time_starttransfer} %{time_total}' '" +
                                address + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run curl");
    }
    double first_byte = -1;
    double total = -1;
    const int read = std::fscanf(pipe, "%lf %lf", &first_byte, &total);
    if (::pclose(pipe) != 0 || read != 2) {
        throw std::runtime_error("curl failed");
    }
    return {first_byte * 1000, total * 1000};
}

int run_series(const char* title, int runs, const kivo::url::URL& address, const std::string& discovery,
               const std::string& anchors_pem, const std::string& anchors_file) {
    kivo::ProbeOptions options;
    options.deadline = std::chrono::seconds(10);
    options.trust_anchors_pem = anchors_pem;

    // Warm both paths up (page cache, the server's threads, libcurl's global state).
    for (int i = 0; i < 5; ++i) {
        (void)kivo::run_probe(address, options);
        (void)run_curl(anchors_file, discovery);
    }

    std::vector<double> probe_latency;
    std::vector<double> probe_total;
    std::vector<double> curl_first_byte;
    std::vector<double> curl_total;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = kivo::run_probe(address, options);
        const auto end = std::chrono::steady_clock::now();
        if (!result.backend_ok) {
            std::cerr << "probe failed: " << result.message << "\n";
            return 1;
        }
        probe_latency.push_back(static_cast<double>(result.latency_ms));
        probe_total.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        const auto curl = run_curl(anchors_file, discovery);
        curl_first_byte.push_back(curl.first_byte_ms);
        curl_total.push_back(curl.total_ms);
    }

    const double probe_median = median(probe_latency);
    const double curl_median = median(curl_first_byte);
    std::printf("%s\n", title);
    std::printf("  probe latency_ms:        median %.3f ms, mean %.3f ms (whole milliseconds, fractions dropped)\n",
                probe_median, mean(probe_latency));
    std::printf("  curl time_starttransfer: median %.3f ms, mean %.3f ms\n", curl_median, mean(curl_first_byte));
    std::printf("  ratio of the medians (probe / curl): %.3f (goal: at most 1.1)\n",
                curl_median > 0 ? probe_median / curl_median : 0.0);
    std::printf("  whole exchange: probe run_probe median %.3f ms, curl time_total median %.3f ms\n",
                median(probe_total), median(curl_total));
    return 0;
}

// A TCP socket bound to a port of the loopback that the system chose; `port` receives it.
int bound_loopback_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no port free on the loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// nginx from Debian on the loopback, with the test authority's certificate, answering the discovery
// document: a peer that handshakes on several cores, so that a crowd of probes measures the probe
// and not a single-threaded test server.
class NginxPeer {
public:
    NginxPeer(const std::filesystem::path& authority_folder, const std::string& body) {
        const char* binary = "/usr/sbin/nginx";
        if (::access(binary, X_OK) != 0) {
            throw std::runtime_error("nginx is not installed (scripts/setup bench)");
        }
        m_port = free_port();
        const auto prefix = m_dir.path();
        std::filesystem::create_directories(prefix / "logs");
        std::filesystem::create_directories(prefix / "temp");
        const std::string conf =
            "daemon off;\nmaster_process on;\nworker_processes 4;\npid " + (prefix / "nginx.pid").string() +
            ";\nerror_log " + (prefix / "logs/error.log").string() +
            ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " + (prefix / "temp").string() + ";\n"
            "  proxy_temp_path " + (prefix / "temp").string() + ";\n"
            "  fastcgi_temp_path " + (prefix / "temp").string() + ";\n"
            "  uwsgi_temp_path " + (prefix / "temp").string() + ";\n"
            "  scgi_temp_path " + (prefix / "temp").string() + ";\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + " ssl backlog=1024;\n"
            "    ssl_certificate " + (authority_folder / "good.pem").string() + ";\n"
            "    ssl_certificate_key " + (authority_folder / "good.key").string() + ";\n"
            "    location /mobile/setup/ { default_type application/json; return 200 '" + body + "'; }\n  }\n}\n";
        const auto conf_file = m_dir.write("nginx.conf", conf);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            ::execl(binary, binary, "-p", prefix.c_str(), "-c", conf_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_pid < 0) {
            throw std::runtime_error("cannot start nginx");
        }
        for (int i = 0; i < 100; ++i) {
            if (accepts(m_port)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        throw std::runtime_error("nginx did not listen; see " + (prefix / "logs/error.log").string());
    }
    ~NginxPeer() { stop(); }
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    static std::uint16_t free_port() {
        std::uint16_t port = 0;
        ::close(bound_loopback_socket(port));
        return port;
    }

    static bool accepts(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGQUIT);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    kivo::test::TempDir m_dir;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// Probes started together; `wait` returns once every one has answered.
class ProbeBatch {
public:
    // Starts a probe; its time runs from this call to its answer on the async runtime, as the
    // launcher's commands receive it (whole microseconds, where the probe's own latency_ms counts
    // whole milliseconds up to the response head).
    void start(const kivo::url::URL& address, const kivo::ProbeOptions& options, bool healthy) {
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(m_mutex);
            ++m_pending;
        }
        kivo::probe_discovery(address, options, [this, start, healthy](kivo::ProbeResult result) {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::lock_guard lock(m_mutex);
            if (healthy) {
                m_healthy_ms.push_back(ms);
                if (!result.backend_ok) {
                    m_failure = result.message;
                }
            }
            if (--m_pending == 0) {
                m_done.notify_all();
            }
        });
    }

    // The healthy probes' times in milliseconds; throws when one failed.
    std::vector<double> wait() {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_pending == 0; });
        if (!m_failure.empty()) {
            throw std::runtime_error("healthy probe failed: " + m_failure);
        }
        return m_healthy_ms;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_pending = 0;
    std::vector<double> m_healthy_ms;
    std::string m_failure;
};

// A server that never answers, at no cost to this machine: a listening socket that is never
// accepted (the system completes the TCP handshakes into its backlog; the TLS hello is never read).
class SilentListener {
public:
    SilentListener() : m_fd(bound_loopback_socket(m_port)) {
        if (::listen(m_fd, 4096) != 0) {
            ::close(m_fd);
            throw std::runtime_error("cannot listen");
        }
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    std::uint16_t m_port = 0;
    int m_fd;
};

// The healthy probes' times, each started while `silent_count` probes to a server that never
// answers wait; all started at once, silent and healthy interleaved.
std::vector<double> crowd_latencies(const kivo::url::URL& healthy, const kivo::ProbeOptions& options, int healthy_count,
                                    const kivo::url::URL& silent, const kivo::ProbeOptions& silent_options,
                                    int silent_count) {
    ProbeBatch batch;
    for (int i = 0; i < std::max(healthy_count, silent_count); ++i) {
        if (i < silent_count) {
            batch.start(silent, silent_options, false);
        }
        if (i < healthy_count) {
            batch.start(healthy, options, true);
        }
    }
    return batch.wait();
}

void print_crowd_line(const char* title, const std::vector<double>& latencies, double reference_median,
                      const char* reference) {
    const double crowd_median = median(latencies);
    std::printf("  %s: healthy probes' median %.3f ms (max %.1f ms), %.3f times %s\n", title, crowd_median,
                *std::max_element(latencies.begin(), latencies.end()),
                reference_median > 0 ? crowd_median / reference_median : 0.0, reference);
}

// Probes in a crowd. The goal line: 100 probes to a silent server and 100 to a healthy one, all
// started at once, the healthy ones' median latency next to a single healthy probe's (goal: at
// most 1.2). Beside it, what the ratio is made of: one healthy probe among 100 silent ones (what
// the silent ones cost a probe), and the 100 healthy probes at once without silent ones (what 100
// simultaneous TLS handshakes cost on this machine).
int run_crowd(kivo::test::HttpsTestServer& server, const kivo::url::URL& python_healthy, int runs) {
    constexpr int CROWD = 100;
    SilentListener silent_listener;
    const auto silent_port = silent_listener.port();
    const auto silent = kivo::url::parse("https://127.0.0.1:" + std::to_string(silent_port) + "/");
    kivo::ProbeOptions options;
    options.deadline = std::chrono::seconds(10);
    options.trust_anchors_pem = server.ca_pem();
    kivo::ProbeOptions silent_options = options;
    silent_options.deadline = std::chrono::seconds(3);

    NginxPeer nginx(server.ca_file().parent_path(), DISCOVERY_BODY);
    const auto nginx_healthy = kivo::url::parse("https://127.0.0.1:" + std::to_string(nginx.port()) + "/");
    const std::pair<const char*, kivo::url::URL> peers[] = {{"nginx (4 workers)", *nginx_healthy},
                                                            {"the Python test server (one thread a connection)",
                                                             python_healthy}};
    for (const auto& [name, healthy] : peers) {
        try {
            std::vector<double> single;
            for (int i = 0; i < runs; ++i) {
                single.push_back(crowd_latencies(healthy, options, 1, *silent, silent_options, 0).front());
            }
            const double single_median = median(single);
            const auto goal = crowd_latencies(healthy, options, CROWD, *silent, silent_options, CROWD);
            std::vector<double> alone_among_silent;
            for (int i = 0; i < 20; ++i) {
                const auto one = crowd_latencies(healthy, options, 1, *silent, silent_options, CROWD);
                alone_among_silent.push_back(one.front());
            }
            const auto healthy_only = crowd_latencies(healthy, options, CROWD, *silent, silent_options, 0);
            std::printf("probes in a crowd (time from the call to the answer on the runtime), healthy peer %s; "
                        "single probe median %.3f ms:\n",
                        name, single_median);
            print_crowd_line("100 silent and 100 healthy at once", goal, single_median, "a single probe (goal: at most 1.2)");
            print_crowd_line("1 healthy among 100 silent, 20 rounds", alone_among_silent, single_median, "a single probe");
            print_crowd_line("100 healthy at once, no silent ones", healthy_only, single_median, "a single probe");
            std::printf("  the silent ones' share: 100 silent and 100 healthy / 100 healthy alone = %.3f\n",
                        median(goal) / std::max(median(healthy_only), 1e-9));
        } catch (const std::exception& error) {
            std::cerr << error.what() << "\n";
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    if (runs <= 0) {
        std::cerr << "usage: probe_bench [runs]\n";
        return 2;
    }
    kivo::test::HttpsTestServer server;
    const auto port = server.serve({{"body", DISCOVERY_BODY}});
    const std::string address_text = "https://127.0.0.1:" + std::to_string(port) + "/";
    const auto address = kivo::url::parse(address_text);
    if (!address) {
        std::cerr << "cannot parse " << address_text << "\n";
        return 1;
    }
    const std::string discovery = address_text + "mobile/setup/";
    std::printf("runs: %d of each client against %s\n", runs, discovery.c_str());

    if (run_series("test authority alone:", runs, *address, discovery, server.ca_pem(), server.ca_file().string()) != 0) {
        return 1;
    }
    kivo::test::TempDir dir;
    const std::string full = std::string(kivo::MOZILLA_TRUST_ANCHORS) + server.ca_pem();
    const auto full_file = dir.write("anchors.pem", full);
    const std::string title = "the " + std::to_string(kivo::MOZILLA_TRUST_ANCHOR_COUNT) +
                              " compiled-in Mozilla anchors and the test authority:";
    if (run_series(title.c_str(), runs, *address, discovery, full, full_file.string()) != 0) {
        return 1;
    }
    return run_crowd(server, *address, runs);
}
