#pragma once
// The notification component: desktop notifications with a title and a body. The shell's
// implementation (libnotify on Linux) is made by make_notification_component.

#include "webshell/components.hpp"

#include <memory>
#include <string>

namespace kivo::webshell {

class Notification : public Component {
public:
    [[nodiscard]] const char* name() const override { return "notification"; }
    // Shows a notification. Any thread; a failure changes nothing for the user and is answered only
    // for callers that want to know.
    [[nodiscard]] virtual std::expected<void, std::string> notify(const std::string& title,
                                                                  const std::string& body) = 0;
};

[[nodiscard]] std::shared_ptr<Notification> make_notification_component();

} // namespace kivo::webshell
