// The program as it runs, with one difference for the launcher's end-to-end test: the probes of
// the launcher commands also trust the test certificate authority in the file that
// KIVO_TEST_PROBE_CA names, so that a test server on 127.0.0.1 can be registered. The program
// itself trusts only its compiled-in anchors; nothing else differs (same assembly, same setup,
// same windows and menu).

#include "app/run.hpp"
#include "launcher/commands.hpp"
#include "os/diagnostics.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

int main() {
    kivo::os::send_diagnostics_to_stderr();
    auto builder = kivo::assemble_application();
    const char* ca = std::getenv("KIVO_TEST_PROBE_CA");
    std::ifstream in(ca != nullptr ? ca : "");
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
        std::cerr << "KIVO_TEST_PROBE_CA must name a PEM file\n";
        return 2;
    }
    builder.manage(std::make_shared<kivo::LauncherProbeTrust>(kivo::LauncherProbeTrust{pem.str()}));
    kivo::run_assembled(std::move(builder));
}
