#include "lib/second_start.hpp"

#include "shell/launcher.hpp"
#include "webshell/deep_link.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace kivo {

void handle_second_instance(webshell::App& app, std::vector<std::string> arguments, std::string working_directory) {
    // A test-only line, printed when the variable is set: end-to-end tests wait for it.
    if (std::getenv("KIVO_TEST_REPORT_LOADS") != nullptr) {
        nlohmann::json report{{"args", arguments}, {"cwd", working_directory}};
        std::printf("kivo-test: second-start %s\n",
                    report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    }

    // 1. A deep link among the arguments becomes the component's event.
    for (const auto& component : app.components()) {
        if (auto* deep_link = dynamic_cast<webshell::DeepLink*>(component.get())) {
            deep_link->handle_cli_arguments(app, arguments);
        }
    }

    // FIXME: documents and links of the new start are opened with the local window and the
    // routing of deep links; until then a second start brings the application forward.
    auto window = app.window("main");
    if (window == nullptr) {
        window = app.window("local");
    }
    if (window == nullptr) {
        show_launcher(app, false);
        return;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

} // namespace kivo
