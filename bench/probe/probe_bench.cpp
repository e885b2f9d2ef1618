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
// Then one line for probes in a crowd: 100 probes to a server that never answers and 100 to the
// healthy server, all started at once, with the healthy ones' median latency next to the median of
// single healthy probes made one after the other.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "probe.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "trust_anchors.hpp"
#include "url/url.hpp"

namespace {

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

int run_crowd(kivo::test::HttpsTestServer& server, const kivo::url::URL& healthy, int runs) {
    constexpr int CROWD = 100;
    const auto silent_port = server.serve({{"mode", "silent"}});
    const auto silent = kivo::url::parse("https://127.0.0.1:" + std::to_string(silent_port) + "/");
    kivo::ProbeOptions options;
    options.deadline = std::chrono::seconds(10);
    options.trust_anchors_pem = server.ca_pem();
    kivo::ProbeOptions silent_options = options;
    silent_options.deadline = std::chrono::seconds(3);

    std::vector<double> single;
    for (int i = 0; i < runs; ++i) {
        const auto result = kivo::run_probe(healthy, options);
        if (!result.backend_ok) {
            std::cerr << "probe failed: " << result.message << "\n";
            return 1;
        }
        single.push_back(static_cast<double>(result.latency_ms));
    }

    std::vector<std::future<kivo::ProbeResult>> silent_probes;
    std::vector<std::future<kivo::ProbeResult>> healthy_probes;
    for (int i = 0; i < CROWD; ++i) {
        silent_probes.push_back(kivo::probe_discovery(*silent, silent_options));
        healthy_probes.push_back(kivo::probe_discovery(healthy, options));
    }
    std::vector<double> crowd;
    for (auto& probe : healthy_probes) {
        const auto result = probe.get();
        if (!result.backend_ok) {
            std::cerr << "probe in the crowd failed: " << result.message << "\n";
            return 1;
        }
        crowd.push_back(static_cast<double>(result.latency_ms));
    }
    for (auto& probe : silent_probes) {
        (void)probe.get();
    }
    const double single_median = median(single);
    const double crowd_median = median(crowd);
    std::printf("%d silent and %d healthy probes at once:\n", CROWD, CROWD);
    std::printf("  healthy latency_ms median %.3f ms (max %.0f ms), single probe median %.3f ms, ratio %.3f "
                "(goal: at most 1.2)\n",
                crowd_median, *std::max_element(crowd.begin(), crowd.end()), single_median,
                single_median > 0 ? crowd_median / single_median : 0.0);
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
    const auto port = server.serve(
        {{"body", R"({"service":"kivo-web","reachable":true,"backend_reachable":true})"}});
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
