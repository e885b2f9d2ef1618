// The file service on large documents, next to cp on the same files.
//
// Usage: files_bench [runs] [folder]
//
// For documents of 100 MiB and of 300 MiB (the service's limit), in a temporary folder (under
// `folder` when given, else the system's temporary folder):
// - "lire": a POST to the local scheme as a page sends it, answered with the whole document in
//   memory, against `cp DOCUMENT COPY`, which reads the document and writes a copy;
// - "ecrire": a POST carrying the whole document, written through the hidden temporary file,
//   flushed to the disk and renamed over the document, against `cp`, and against `cp` followed by
//   `sync COPY`, which flushes the copy to the disk as the service does.
// write_atomically, the part of "ecrire" that writes, is also timed alone.
// cp copies inside the kernel (copy_file_range); `dd bs=4M conv=fsync` is also shown, which reads
// and writes through user memory and flushes the copy, as the service does.
// Each measure is repeated `runs` times (5 by default), interleaved; the medians are printed.
// The files stay in the page cache, so the figures compare the work of each path, not the disk.

#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "local/tokens.hpp"
#include "support/fake_shell.hpp"
#include "support/scheme_call.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename F>
double time_ms(F work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << '\n';
        std::exit(1);
    }
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

void print_row(const char* what, std::uint64_t bytes, double ms) {
    const double mib_per_s = static_cast<double>(bytes) / (1024.0 * 1024.0) / (ms / 1000.0);
    std::printf("  %-34s %9.1f ms  %7.0f MiB/s\n", what, ms, mib_per_s);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (argc > 2) {
        ::setenv("TMPDIR", argv[2], 1);
    }
    kivo::test::TempDir dir;
    kivo::test::FakeShell shell(dir / "shell");
    auto files = std::make_shared<kivo::Files>(dir / "data" / "fichiers.json", std::vector<kivo::FileEntry>{});
    shell.manage(files);

    std::printf("file service against cp, medians of %d runs, files in %s\n", runs, dir.path().c_str());
    for (std::uint64_t mib : {100u, 300u}) {
        const std::uint64_t size = mib * 1024 * 1024;
        std::string content(size, '\0');
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
            std::uint64_t value = random();
            std::memcpy(content.data() + i, &value, 8);
        }
        const fs::path document = dir / ("document-" + std::to_string(mib) + ".xlsx");
        const fs::path copy = dir / ("copie-" + std::to_string(mib) + ".xlsx");
        {
            std::ofstream out(document, std::ios::binary);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        const auto token = kivo::register_file(*files, document.string());

        std::vector<double> read_service;
        std::vector<double> read_cp;
        std::vector<double> write_service;
        std::vector<double> write_cp;
        std::vector<double> write_cp_sync;
        std::vector<double> write_direct;
        std::vector<double> write_dd;
        for (int run = 0; run < runs; ++run) {
            read_service.push_back(time_ms([&] {
                auto response = kivo::test::call_scheme(
                    shell, kivo::serve_local_request,
                    kivo::test::scheme_request("kivo-local://localhost/__fichier__/lire?jeton=" + token, "POST"));
                if (response.status != 200 || response.body.size() != size) {
                    std::cerr << "lire answered " << response.status << '\n';
                    std::exit(1);
                }
            }));
            read_cp.push_back(time_ms([&] { run_shell("cp " + quoted(document) + " " + quoted(copy)); }));

            write_direct.push_back(time_ms([&] {
                if (!kivo::write_atomically(document, content)) {
                    std::cerr << "write_atomically failed\n";
                    std::exit(1);
                }
            }));
            write_dd.push_back(time_ms([&] {
                run_shell("dd status=none bs=4M conv=fsync if=" + quoted(document) + " of=" + quoted(copy));
            }));
            auto request = kivo::test::scheme_request("kivo-local://localhost/__fichier__/ecrire?jeton=" + token,
                                                      "POST", content);
            write_service.push_back(time_ms([&] {
                // Handed over as the shell hands it: moved, not copied.
                auto response = kivo::test::call_scheme(shell, kivo::serve_local_request, std::move(request));
                if (response.status != 200) {
                    std::cerr << "ecrire answered " << response.status << ": " << response.body << '\n';
                    std::exit(1);
                }
            }));
            write_cp.push_back(time_ms([&] { run_shell("cp " + quoted(document) + " " + quoted(copy)); }));
            write_cp_sync.push_back(time_ms(
                [&] { run_shell("cp " + quoted(document) + " " + quoted(copy) + " && sync " + quoted(copy)); }));
        }
        if (kivo::test::TempDir::read(document) != content) {
            std::cerr << "the document on disk differs from what was written\n";
            return 1;
        }
        std::printf("%llu MiB\n", static_cast<unsigned long long>(mib));
        print_row("lire (file service)", size, median(read_service));
        print_row("cp", size, median(read_cp));
        print_row("ecrire (temporary, fsync, rename)", size, median(write_service));
        print_row("  of which write_atomically alone", size, median(write_direct));
        print_row("cp", size, median(write_cp));
        print_row("cp, then sync of the copy", size, median(write_cp_sync));
        print_row("dd bs=4M conv=fsync", size, median(write_dd));
        fs::remove(copy);
        fs::remove(document);
    }
    return 0;
}
