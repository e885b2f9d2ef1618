#pragma once
// The system message box on GTK: a GtkMessageDialog of the information type with one OK button.
//
// Thread: any. On the main thread it runs the dialog in a nested loop; from any other thread it
// posts the dialog to the main loop and waits until the dialog is closed, so the GTK main loop must
// be running.

#include <string_view>

namespace kivo::os::gtk {

void show_message(std::string_view caption, std::string_view text);

} // namespace kivo::os::gtk
