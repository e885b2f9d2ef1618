/*
 * Decides whether a deep link may be followed and where it leads. parse_deep_link parses the text
 * as a URL and requires the deep-link scheme, the host "open" and a query. It then takes the first
 * "path" pair and refuses paths that are empty, relative, start with "//", or contain a backslash,
 * "..", or a control character. The path before any "?" or "#" must also be an app route of the
 * enabled modules. route_deep_link tries the platform window, then the local equivalent, and
 * otherwise shows the launcher. handle_deep_link_event routes a JSON batch only when every entry
 * parses.
 */
#include "app/deep_link.hpp"

#include "configuration/module.hpp"
#include "launcher/launcher_window.hpp"
#include "local/local_window.hpp"
#include "platform/platform_window.hpp"
#include "text/characters.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kivo {

namespace {

constexpr std::string_view LINK_HOST = "open";
// Document ids are checked only for this length and the allowed characters, not for where the
// hyphens fall.
constexpr std::size_t DOCUMENT_ID_LENGTH = 36;

bool is_document_id_character(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

} // namespace

// Keeps the entries of MODULE_IDS that equal this build's flavour id, so routes of other flavours'
// modules never make a link acceptable.
std::vector<std::string_view> enabled_modules() {
    std::vector<std::string_view> modules;
    for (auto module : MODULE_IDS) {
        if (module == FLAVOR.id) {
            modules.push_back(module);
        }
    }
    return modules;
}

bool is_app_route(std::span<const std::string_view> modules, std::string_view route) {
    for (auto module : modules) {
        const std::string home = "/duziza/app/" + std::string(module) + "/";
        if (route == home) {
            return true;
        }
        const std::string prefix = "/duziza/" + std::string(module) + "/";
        if (!route.starts_with(prefix)) {
            continue;
        }
        auto rest = route.substr(prefix.size());
        if (rest == "nouveau/") {
            return true;
        }
        // The rest after "/duziza/M/" must be exactly 36 id characters and a final slash; e.g. a
        // 36-character hex id followed by "/" passes, while the same id without the slash or with
        // "/x/" after it does not.
        if (rest.size() == DOCUMENT_ID_LENGTH + 1 && rest.back() == '/' &&
            std::all_of(rest.begin(), rest.end() - 1, is_document_id_character)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> parse_deep_link(std::string_view text) {
    auto link = url::parse(text);
    if (!link || link->scheme() != DEEP_LINK_SCHEME) {
        return std::nullopt;
    }
    // The host of this scheme is opaque to the parser: no case folding.
    if (!link->host_value() || link->hostname() != LINK_HOST) {
        return std::nullopt;
    }
    if (!link->query()) {
        return std::nullopt;
    }
    // Only the first "path" pair counts; later ones are never looked at.
    const auto pairs = url::parse_form_urlencoded(*link->query());
    // Looks up the first pair whose key is "path" by projecting on the pair's first member.
    auto pair = std::ranges::find(pairs, std::string("path"), &std::pair<std::string, std::string>::first);
    if (pair == pairs.end()) {
        return std::nullopt;
    }
    const std::string& path = pair->second;
    // These checks run on the decoded value, because form-urlencoded parsing decodes percent
    // escapes; so "%2E%2E" arrives here as ".." and is refused.
    if (path.empty() || !path.starts_with('/') || path.starts_with("//") || path.find('\\') != std::string::npos ||
        path.find("..") != std::string::npos || text::has_control_character(path)) {
        return std::nullopt;
    }
    const auto modules = enabled_modules();
    // Only the part before "?" or "#" must be an app route. The returned path keeps its query and
    // fragment; e.g. "/duziza/app/M/?x=1" is accepted and returned whole.
    if (!is_app_route(modules, std::string_view(path).substr(0, path.find_first_of("?#")))) {
        return std::nullopt;
    }
    return path;
}

void route_deep_link(webshell::App& app, const std::string& link) {
    auto path = parse_deep_link(link);
    if (!path) {
        show_launcher(app, false);
        return;
    }
    if (open_platform_window(app, *path)) {
        return;
    }
    // The local lookup gets the path with its query cut off at the first "?".
    auto local = local_path_for(std::string_view(*path).substr(0, path->find('?')));
    if (!local) {
        show_launcher(app, false);
        return;
    }
    if (!open_local_window(app, *local)) {
        show_launcher(app, false);
    }
}

void handle_deep_link_event(webshell::App& app, const std::string& payload) {
    // With exceptions off, malformed JSON gives a discarded value instead of throwing.
    auto links = nlohmann::json::parse(payload, nullptr, false);
    if (links.is_discarded() || !links.is_array()) {
        return;
    }
    std::vector<std::string> texts;
    for (const auto& link : links) {
        if (!link.is_string()) {
            // One bad entry drops the whole batch, including valid links before it, because
            // routing starts only after every entry has been checked.
            return;
        }
        auto parsed = url::parse(link.get<std::string>());
        if (!parsed) {
            return;
        }
        // The parser's serialised href is what gets routed, so parse_deep_link sees the normalised
        // form of each link.
        texts.push_back(parsed->href());
    }
    for (const auto& text : texts) {
        route_deep_link(app, text);
    }
}

} // namespace kivo
