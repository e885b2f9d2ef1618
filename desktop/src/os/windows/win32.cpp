/*
 * Converts text between UTF-8 and UTF-16 and starts programs found in the Windows or system
 * folder. Both starters go through create, which builds the full file path with program_file and
 * the command line with command_line, and fills a Started whose destructor closes the process and
 * thread handles. start_process lets those handles go at once; run_process_silently first gives
 * the child the NUL device as its standard handles, then keeps the process handle to wait for the
 * exit code.
 */
#include "os/windows/win32.hpp"

#include "os/windows_pure.hpp"

#include <vector>

namespace kivo::os::windows {
namespace {

// A length of MAX_PATH or more means the folder name did not fit the buffer (the API then gives
// the size it needs), so that case fails like 0; the result is <folder>\<program>.exe.
std::expected<std::wstring, std::string> program_file(ProgramFolder folder, std::wstring_view program) {
    wchar_t buffer[MAX_PATH];
    const UINT length = folder == ProgramFolder::System ? GetSystemDirectoryW(buffer, MAX_PATH)
                                                        : GetWindowsDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return std::unexpected(std::string("Le dossier système de Windows est introuvable."));
    }
    return std::wstring(buffer, length) + L"\\" + std::wstring(program) + L".exe";
}

// The zeroed handles stay null when CreateProcessW fails, so the destructor closes only what was
// really opened.
struct Started {
    PROCESS_INFORMATION info{};
    ~Started() {
        if (info.hThread != nullptr) {
            CloseHandle(info.hThread);
        }
        if (info.hProcess != nullptr) {
            CloseHandle(info.hProcess);
        }
    }
};

// The full path goes as the application name, so only the file in the chosen folder can run, while
// the command line starts with the short name (for example reg) as the child's first argument.
// Handles are inherited only when a null device is given, so a plain start passes none of the
// parent's.
std::expected<void, std::string> create(ProgramFolder folder, std::wstring_view program,
                                        std::span<const std::string> arguments, DWORD flags,
                                        HANDLE null_device, Started& started) {
    auto file = program_file(folder, program);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto narrow_program = to_utf8(program);
    std::wstring line = to_utf16(command_line(narrow_program.value_or(""), arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (null_device != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_device;
        startup.hStdOutput = null_device;
        startup.hStdError = null_device;
    }
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    if (!CreateProcessW(file->c_str(), line.data(), nullptr, nullptr, null_device != nullptr ? TRUE : FALSE,
                        flags, nullptr, nullptr, &startup, &started.info)) {
        return std::unexpected("Le programme " + narrow_program.value_or("") + " n’a pas pu être lancé.");
    }
    return {};
}

} // namespace

// Two passes: the first measures the UTF-16 length, the second fills the string; the empty text
// returns early because a length of 0 from the API also means failure.
std::wstring to_utf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// WC_ERR_INVALID_CHARS makes an unpaired surrogate fail with size 0, which becomes none; the empty
// text is handled first so that its own 0 is not read as that failure.
std::optional<std::string> to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return std::string();
    }
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size == 0) {
        return std::nullopt;
    }
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// started leaves scope on return and closes both handles, which does not end the child; it keeps
// running unwatched.
std::expected<void, std::string> start_process(ProgramFolder folder, std::wstring_view program,
                                               std::span<const std::string> arguments) {
    Started started;
    return create(folder, program, arguments, 0, nullptr, started);
}

std::expected<DWORD, std::string> run_process_silently(ProgramFolder folder, std::wstring_view program,
                                                       std::span<const std::string> arguments) {
    // The NUL handle is made inheritable, since the child can only receive it as its standard
    // handles through inheritance.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) {
        return std::unexpected(std::string("Le périphérique NUL de Windows n’a pas pu être ouvert."));
    }
    Started started;
    auto created = create(folder, program, arguments, CREATE_NO_WINDOW, null_device, started);
    // The parent's copy is closed right after creation; the child keeps its own inherited copy.
    CloseHandle(null_device);
    if (!created) {
        return std::unexpected(created.error());
    }
    DWORD code = 0;
    // The wait has no time limit: a child that never ends blocks the caller for good.
    if (WaitForSingleObject(started.info.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(started.info.hProcess, &code)) {
        return std::unexpected(std::string("La fin du programme n’a pas pu être attendue."));
    }
    return code;
}

} // namespace kivo::os::windows
