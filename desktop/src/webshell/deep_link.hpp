#pragma once
// The deep-link component: registers the configured URL schemes for the current user, gives the
// links this start received, and turns a second start's arguments into the event
// "deep-link://new-url" (payload: a JSON array of the link texts).

#include "webshell/app.hpp"
#include "webshell/components.hpp"

namespace kivo::os {
class System;
}

namespace kivo::webshell {

inline constexpr const char* DEEP_LINK_EVENT = "deep-link://new-url";

class DeepLink final : public Component {
public:
    DeepLink() = default;

    [[nodiscard]] const char* name() const override { return "deep-link"; }
    [[nodiscard]] std::expected<void, std::string> initialize(App& app) override;

    // The schemes are those of the configuration; the system does the registration.
    void configure(std::vector<std::string> schemes, std::shared_ptr<os::System> system);

    // Registers every configured scheme for the current user; the first failure is answered.
    [[nodiscard]] std::expected<void, std::string> register_all(const std::string& product_name) const;
    // The links this process was started with.
    [[nodiscard]] std::vector<std::string> current() const { return m_current; }
    // A start's arguments (program path first): exactly one argument after the program path that
    // is a URL of a configured scheme is a link; it is emitted as the event. Main thread.
    void handle_cli_arguments(App& app, const std::vector<std::string>& arguments) const;
    // The link of such an argument list, if any.
    [[nodiscard]] std::optional<std::string> link_in(const std::vector<std::string>& arguments) const;

private:
    std::vector<std::string> m_schemes;
    std::shared_ptr<os::System> m_system;
    std::vector<std::string> m_current;
};

} // namespace kivo::webshell
