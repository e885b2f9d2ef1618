#pragma once
// The notification component: desktop notifications with a title and a body. The shell's
// implementation (the freedesktop notification service over D-Bus on Linux) is made by
// make_notification_component.

#include "webshell/components.hpp"

#include <memory>
#include <string>

namespace kivo::webshell {

class Notification : public Component {
public:
    [[nodiscard]] const char* name() const override { return "notification"; }
    // Shows a notification. Any thread; it never waits for the notification service, so an error
    // answers only what failed at once. A failure changes nothing for the user.
    [[nodiscard]] virtual std::expected<void, std::string> notify(const std::string& title,
                                                                  const std::string& body) = 0;
};

[[nodiscard]] std::shared_ptr<Notification> make_notification_component();

} // namespace kivo::webshell
