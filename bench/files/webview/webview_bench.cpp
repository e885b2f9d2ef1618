// The file service in a real WebKitGTK page, next to the same page's transfers with a static
// server on the loopback. Started by bench/files/webview/run, which prepares the documents and the
// server; see there for what is measured.
//
// Usage: files_webview_bench DOCUMENTS PORT ROUNDS SIZES TOKEN_FILE
//   DOCUMENTS: folder holding doc-<N>.bin for each size N (MiB) of SIZES (comma-separated);
//   PORT: the loopback server, which serves /doc-<N>.bin and takes PUT /up/doc-<N>.bin.
// The program lies next to a folder "standalone" holding the bench page. It prints one JSON line
// per transfer, then "END".

#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "local/tokens.hpp"
#include "webshell/builder.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kivo;

namespace {

[[noreturn]] void finish(int code) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Runs the main loop as the program does, waiting for events (never sleeping between them, which
// would slow every transfer that the loop carries), until `done` or the time limit.
template <typename Done>
bool pump_until(Done done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the loop now and then to look at the clock.
    guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            reached = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return reached;
}

void pump_for(std::chrono::milliseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    (void)pump_until([&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::seconds(60));
}

// The process and all its descendants (WebKit's web and network processes).
std::vector<int> process_tree(int pid) {
    std::vector<int> found{pid};
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::error_code error;
        const std::string tasks = "/proc/" + std::to_string(found[i]) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream children(task.path() / "children");
            int child = 0;
            while (children >> child) {
                found.push_back(child);
            }
        }
    }
    return found;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), 0 when the process is gone.
long status_kib(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// Resets the peak resident size (VmHWM) of the process to its current size.
void reset_peak(int pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

std::string js_string(const std::string& text) {
    return nlohmann::json(text).dump();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: files_webview_bench DOCUMENTS PORT ROUNDS SIZES TOKEN_FILE\n";
        return 2;
    }
    const std::filesystem::path documents = argv[1];
    const std::string port = argv[2];
    const int rounds = std::max(1, std::atoi(argv[3]));
    std::vector<int> sizes;
    {
        std::stringstream list(argv[4]);
        std::string item;
        while (std::getline(list, item, ',')) {
            sizes.push_back(std::atoi(item.c_str()));
        }
    }

    // The local scheme as the program registers it.
    webshell::Builder builder;
    // One more address beside the local scheme's own: a body answered from memory, the fastest
    // that WebKit reads a scheme response.
    builder.scheme(LOCAL_SCHEME, [](webshell::App& app, webshell::SchemeRequest request,
                                    std::shared_ptr<webshell::SchemeResponder> responder) {
        const std::string prefix = std::string(LOCAL_ORIGIN) + "/__banc__/memoire/";
        if (request.url.starts_with(prefix)) {
            const auto size = static_cast<std::size_t>(std::stoull(request.url.substr(prefix.size())));
            responder->respond({200,
                                {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}},
                                std::string(size, 'x')});
            return;
        }
        serve_local_request(app, std::move(request), std::move(responder));
    });
    builder.scheme_body_limit(LOCAL_SCHEME, MAX_DOCUMENT_BYTES);
    builder.scheme_streamed_bodies(LOCAL_SCHEME);
    webshell::ShellConfig config;
    config.product_name = "KIVO Vuvedud";
    config.version = "0.2.4";
    config.identifier = "org.kivo.vuvedud.desktop";
    config.shell_version = "0.1.0";
    auto runner = webshell::build_application(std::move(builder), std::move(config));
    if (!runner) {
        std::cerr << runner.error() << '\n';
        finish(1);
    }
    webshell::App& app = (*runner)->app();
    auto files = std::make_shared<Files>(argv[5], std::vector<FileEntry>{});
    app.manage(files);

    std::string title;
    webshell::WindowOptions options;
    options.label = "local";
    options.url = std::string(LOCAL_ORIGIN) + "/duziza/local/vuvedud/";
    options.inner_size = webshell::LogicalSize{800, 600};
    options.hooks.title_changed = [&](const std::string& text) { title = text; };
    auto window = app.create_window(options);
    if (!window) {
        std::cerr << window.error() << '\n';
        finish(1);
    }
    if (!pump_until([&] { return title == "ready"; }, std::chrono::seconds(60))) {
        std::cerr << "the bench page did not load\n";
        finish(1);
    }
    pump_for(std::chrono::milliseconds(500));

    const int self = static_cast<int>(::getpid());
    const std::string server = "http://127.0.0.1:" + port;
    int id = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int size : sizes) {
            const std::string name = "doc-" + std::to_string(size) + ".bin";
            const std::string token = register_file(*files, (documents / name).string());
            struct Transfer {
                std::string row;
                std::string kind;
                std::string url;
            };
            std::vector<Transfer> reads{{"lire", "read", "/__fichier__/lire?jeton=" + token},
                                        {"nginx GET", "read", server + "/" + name}};
            std::vector<Transfer> writes{{"ecrire", "write", "/__fichier__/ecrire?jeton=" + token},
                                         {"nginx PUT", "write", server + "/up/" + name}};
            // Interleaved, and in turn first, so that neither side always meets a warmer machine.
            if (round % 2 == 1) {
                std::swap(reads[0], reads[1]);
                std::swap(writes[0], writes[1]);
            }
            std::vector<Transfer> order{reads[0], writes[0], reads[1], writes[1]};
            // What WebKit itself costs: a scheme response of the same size from memory, and the same
            // bytes posted to a page address, which answers 405 without reading them.
            order.push_back({"memory", "read",
                             "/__banc__/memoire/" + std::to_string(static_cast<long long>(size) * 1024 * 1024)});
            order.push_back({"POST 405", "write-unread", std::string(LOCAL_ORIGIN) + "/duziza/local/vuvedud/"});
            for (const auto& transfer : order) {
                ++id;
                auto tree = process_tree(self);
                for (int pid : tree) {
                    reset_peak(pid);
                }
                const long own_before = status_kib(self, "VmRSS");
                long tree_before = 0;
                for (int pid : tree) {
                    tree_before += status_kib(pid, "VmRSS");
                }
                const std::string script = "runTransfer(" + std::to_string(id) + ", " + js_string(transfer.kind) +
                                           ", " + js_string(transfer.url) + ", " +
                                           std::to_string(static_cast<long long>(size) * 1024 * 1024) + ")";
                if (!(*window)->eval(script)) {
                    std::cerr << "the transfer could not be started\n";
                    finish(1);
                }
                const std::string done = "done:" + std::to_string(id) + ":";
                const std::string failed = "error:" + std::to_string(id) + ":";
                if (!pump_until([&] { return title.starts_with(done) || title.starts_with(failed); },
                                std::chrono::seconds(300))) {
                    std::cerr << "the transfer " << transfer.row << " did not end\n";
                    finish(1);
                }
                if (title.starts_with(failed)) {
                    std::cerr << transfer.row << " " << size << " MiB failed: " << title << '\n';
                    finish(1);
                }
                long tree_peak = 0;
                for (int pid : process_tree(self)) {
                    tree_peak += status_kib(pid, "VmHWM");
                }
                nlohmann::json row{{"row", transfer.row},
                                   {"size_mib", size},
                                   {"round", round},
                                   {"ms", std::stod(title.substr(done.size()))},
                                   {"own_before_kib", own_before},
                                   {"own_peak_kib", status_kib(self, "VmHWM")},
                                   {"tree_before_kib", tree_before},
                                   {"tree_peak_kib", tree_peak}};
                std::cout << row.dump() << std::endl;
                pump_for(std::chrono::milliseconds(300));
            }
        }
    }
    std::cout << "END" << std::endl;
    finish(0);
}
