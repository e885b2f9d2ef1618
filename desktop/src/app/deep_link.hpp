#pragma once
// Deep links of the scheme "kivo-vuvedud": "kivo-vuvedud://open?path=/duziza/...". Only editor
// pages of the enabled modules are accepted, so that a link cannot send the platform window
// anywhere else. Links arrive with the first start, as the deep-link component's event and as the
// arguments of a second start; all are routed by route_deep_link.

#include "webshell/app.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr const char* DEEP_LINK_SCHEME = "kivo-vuvedud";

// The platform path a link asks for, or none when the link is refused. Pure; any thread.
[[nodiscard]] std::optional<std::string> parse_deep_link(std::string_view text);

// Whether the route (a path without query or fragment) is one of the app routes of the modules:
// the module home "/duziza/app/M/", a document "/duziza/M/" + 36 of [-0-9A-Fa-f] + "/", or the new
// document "/duziza/M/nouveau/".
[[nodiscard]] bool is_app_route(std::span<const std::string_view> modules, std::string_view route);

// The enabled modules of this build.
[[nodiscard]] std::vector<std::string_view> enabled_modules();

// Opens the link's platform page, else its local equivalent, else shows the launcher. Main thread.
void route_deep_link(webshell::App& app, const std::string& link);

// The listener of "deep-link://new-url": the payload is a JSON array of URL texts. Main thread.
void handle_deep_link_event(webshell::App& app, const std::string& payload);

} // namespace kivo
