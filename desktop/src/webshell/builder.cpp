#include "webshell/builder.hpp"

#include <unistd.h>

namespace kivo::webshell {

Builder& Builder::component(std::shared_ptr<Component> component) {
    m_registrations.push_back(std::string("component:") + component->name());
    m_components.push_back(std::move(component));
    return *this;
}

Builder& Builder::scheme(std::string name, SchemeHandler handler) {
    m_registrations.push_back("scheme:" + name);
    m_schemes.emplace_back(std::move(name), std::move(handler));
    return *this;
}

Builder& Builder::scheme_body_limit(const std::string& name, std::size_t max_bytes) {
    m_body_limits[name] = max_bytes;
    return *this;
}

Builder& Builder::scheme_streamed_bodies(const std::string& name) {
    m_streamed_bodies.insert(name);
    return *this;
}

bool Builder::streams_bodies_of(const std::string& scheme) const {
    return m_streamed_bodies.contains(scheme);
}

std::optional<std::size_t> Builder::body_limit_of(const std::string& scheme) const {
    auto found = m_body_limits.find(scheme);
    if (found == m_body_limits.end()) {
        return std::nullopt;
    }
    return found->second;
}

Builder& Builder::menu(MenuBuilder builder) {
    m_registrations.emplace_back("menu");
    m_menu_builder = std::move(builder);
    return *this;
}

Builder& Builder::on_menu_event(MenuListener listener) {
    m_registrations.emplace_back("menu-listener");
    m_menu_listeners.push_back(std::move(listener));
    return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
    m_registrations.emplace_back("command-handler");
    m_command_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_registrations.emplace_back("setup");
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::on_end_request(EndRequestHandler handler) {
    m_registrations.emplace_back("end-request");
    m_end_request = std::move(handler);
    return *this;
}

void Builder::install_states(App& app) const {
    for (const auto& install : m_states) {
        install(app);
    }
}

SchemeFileBody::~SchemeFileBody() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::optional<std::string> SchemeResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace kivo::webshell
