/*
 * Builds the program's real shell configuration from the embedded asset catalog, then swaps its
 * asset lookup for one that knows a single page.
 */
#include "support/single_page_config.hpp"

#include "app/run.hpp"
#include "configuration/app_context.hpp"
#include "configuration/assets.hpp"

#include <memory>

namespace kivo::test {

webshell::ShellConfig single_page_shell_config(std::string page) {
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto config = shell_config_from(context);
    // The page is moved into the lambda. Only the exact path "/index.html" gets it; every other
    // path gets 404 with an empty body.
    config.assets = [page = std::move(page)](const std::string& path) {
        if (path == "/index.html") {
            return webshell::SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
        }
        return webshell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, ""};
    };
    return config;
}

} // namespace kivo::test
