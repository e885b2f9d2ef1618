#pragma once
// Native open and save dialogs. The dialogs are shown on the main thread and answer through a
// callback there, so several can be open together and the main loop never waits; a worker thread
// that needs the answer posts the request and waits (choose_file_to_open, choose_file_to_save).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::webshell {

class App;

struct FileFilter {
    std::string name;
    // Extensions without the dot, as given; matched by the dialog.
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> start_folder;
};

struct SaveDialogOptions {
    std::string title;
    std::string suggested_name;
    std::vector<FileFilter> filters;
    std::optional<std::string> start_folder;
};

// The chosen path, or none when the user cancelled.
using DialogAnswer = std::function<void(std::optional<std::string> path)>;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Main thread. Shows a dialog for one existing file; `answer` runs once, on the main thread,
    // when the dialog closes.
    virtual void open_file(OpenDialogOptions options, DialogAnswer answer) = 0;
    // Main thread. Shows a dialog for a file to write (it may exist); `answer` as above.
    virtual void save_file(SaveDialogOptions options, DialogAnswer answer) = 0;
};

// From a worker thread: shows the dialog on the main thread and waits until it closes. None when
// the user cancelled or the shell has no dialogs.
[[nodiscard]] std::optional<std::string> choose_file_to_open(App& app, OpenDialogOptions options);
[[nodiscard]] std::optional<std::string> choose_file_to_save(App& app, SaveDialogOptions options);

} // namespace kivo::webshell
