#pragma once
// The page a platform, local or popup window shows when its own page cannot load: what went
// wrong, in French, with a button that tries again and one that brings the launcher back.

#include "webshell/types.hpp"

#include <string>

namespace kivo {

// The whole HTML document for this failure. Its launcher button is a link to the reserved
// settings route, which the navigation hook turns into showing the launcher.
[[nodiscard]] std::string load_error_page(webshell::LoadFailure failure);

} // namespace kivo
