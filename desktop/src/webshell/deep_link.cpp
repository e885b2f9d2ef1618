/*
 * Recognises deep links for the configured URL schemes and passes them on. configure must run
 * before initialize, which records the link this process was started with; link_in is the single
 * test both initialize and handle_cli_arguments apply to an argument list. register_all hands each
 * scheme to the system and stops at the first failure.
 */
#include "webshell/deep_link.hpp"

#include "os/system.hpp"
#include "webshell/process.hpp"

#include <nlohmann/json.hpp>

namespace kivo::webshell {

void DeepLink::configure(std::vector<std::string> schemes, std::shared_ptr<os::System> system) {
    m_schemes = std::move(schemes);
    m_system = std::move(system);
}

std::expected<void, std::string> DeepLink::initialize(App&) {
    if (auto link = link_in(process_arguments())) {
        m_current.push_back(*link);
    }
    return {};
}

std::optional<std::string> DeepLink::link_in(const std::vector<std::string>& arguments) const {
    // Only a program path plus exactly one argument can be a link: {"prog", "abc:x"} qualifies,
    // while three entries never do.
    if (arguments.size() != 2) {
        return std::nullopt;
    }
    const auto& candidate = arguments[1];
    for (const auto& scheme : m_schemes) {
        // Case-sensitive prefix match that needs at least one character after the colon: for
        // scheme "abc", "abc:" is rejected and "abc:x" is accepted.
        if (candidate.size() > scheme.size() + 1 && candidate.compare(0, scheme.size(), scheme) == 0 &&
            candidate[scheme.size()] == ':') {
            return candidate;
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> DeepLink::register_all(const std::string& product_name) const {
    // Without configure there is no system, so registration fails instead of being skipped.
    if (m_system == nullptr) {
        return std::unexpected(std::string("Les liens profonds ne peuvent pas être enregistrés."));
    }
    for (const auto& scheme : m_schemes) {
        if (auto done = m_system->register_url_scheme(scheme, product_name); !done) {
            return done;
        }
    }
    return {};
}

void DeepLink::handle_cli_arguments(App& app, const std::vector<std::string>& arguments) const {
    if (auto link = link_in(arguments)) {
        // The replace handler turns invalid UTF-8 in the argument into replacement characters, so
        // dump does not throw.
        app.emit(DEEP_LINK_EVENT, nlohmann::json::array({*link}).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace));
    }
}

} // namespace kivo::webshell
