#pragma once
// Native open and save dialogs on GTK: GtkFileChooserNative, which goes through the desktop's
// file chooser portal where one runs. Main thread.

#include "webshell/dialogs.hpp"

#include <memory>
#include <string>

namespace kivo::webshell::gtk {

[[nodiscard]] std::shared_ptr<Dialogs> make_gtk_dialogs();

// A glob pattern matching files with the extension in any letter case ("xlsx" gives
// "*.[xX][lL][sS][xX]"), as the dialogs of other systems match them.
[[nodiscard]] std::string extension_pattern(const std::string& extension);

} // namespace kivo::webshell::gtk
