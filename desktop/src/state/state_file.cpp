/*
 * Provides the file primitives of the state files: reading a regular file whole, escaping text as
 * a JSON string, making the data folder private, and replacing a file atomically. replace_file
 * chains write_durably and move_over, each with a Windows and a POSIX version chosen at compile
 * time, so the temporary is complete on disk before it takes the target's name. last_error turns
 * the platform's last error into a std::error_code and must run right after the failing call,
 * before anything else can overwrite that error.
 */
#include "state/state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo::state_file {

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a missing path, a folder or a
    // failing status check all give nothing.
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Binary mode keeps the bytes exactly, so carriage returns on Windows reach the JSON reader
    // unchanged.
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end of the file is expected; only badbit marks a real read error.
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The unsigned byte is compared so that UTF-8 bytes of 0x80 and above, negative where
            // char is signed, pass through unchanged instead of being escaped.
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(HEX[byte >> 4]);
                out.push_back(HEX[byte & 0xf]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

namespace {

#ifdef _WIN32

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::expected<void, std::error_code> write_durably(const std::filesystem::path& file,
                                                   std::string_view bytes) {
    // Share mode 0 keeps other handles off the file while it is written, and CREATE_ALWAYS empties
    // a temporary left by an earlier attempt.
    HANDLE handle =
        ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error());
    }
    std::error_code error;
    std::size_t done = 0;
    while (!error && done < bytes.size()) {
        // WriteFile takes a DWORD length, so writes are capped at 1 GiB each; a 3 GiB buffer goes
        // out in three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) {
            error = last_error();
        }
        done += written;
    }
    // Flushing before the rename ensures that the renamed file never holds unwritten data after a
    // power cut.
    if (!error && !::FlushFileBuffers(handle)) {
        error = last_error();
    }
    ::CloseHandle(handle);
    if (error) {
        return std::unexpected(error);
    }
    return {};
}

std::expected<void, std::error_code> move_over(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    // Write-through makes the rename itself durable before the call returns.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_error());
    }
    return {};
}

#else

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::expected<void, std::error_code> write_durably(const std::filesystem::path& file,
                                                   std::string_view bytes) {
    // O_TRUNC empties a leftover temporary; the mode 0600 applies only when the file is created,
    // which is why fchmod follows.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    std::error_code error;
    // A temporary file left by an earlier attempt keeps the mode it was created with; the state
    // files are the user's own, whatever it was.
    if (::fchmod(fd, 0600) != 0) {
        error = last_error();
    }
    std::size_t done = 0;
    while (!error && done < bytes.size()) {
        // A write may take fewer bytes than asked for, so the loop resumes at the first byte not
        // yet written.
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = last_error();
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    if (!error && ::fsync(fd) != 0) {
        error = last_error();
    }
    // Close is always called; its error is kept only when nothing failed earlier, so the first
    // failure is the one reported.
    if (::close(fd) != 0 && !error) {
        error = last_error();
    }
    if (error) {
        return std::unexpected(error);
    }
    return {};
}

std::expected<void, std::error_code> move_over(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(last_error());
    }
    // The rename lives in the folder's own data; flushing the folder makes it survive a power
    // cut. Some file systems cannot flush a folder (EINVAL); the rename itself has been done
    // then, so that is no failure of the replacement.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path{"."};
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

#endif

} // namespace

std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
#ifdef _WIN32
    // Windows has no modes here; create_directories also succeeds when the folder already exists.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected(error);
    }
#else
    // The parent of a root path is the path itself, so that test stops a useless call. Parents get
    // default modes; only the last folder is made private.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::filesystem::create_directories(folder.parent_path(), error);
        if (error) {
            return std::unexpected(error);
        }
    }
    // mkdir gives the folder mode 0700 (less the umask) at creation, so it is never open to others
    // in between.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno != EEXIST) {
            return std::unexpected(last_error());
        }
        // An existing folder: made private when other users may read or enter it, left as it is
        // when it already is.
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0) {
            return std::unexpected(last_error());
        }
        if (!S_ISDIR(status.st_mode)) {
            return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        }
        // Keeping only the owner bits turns 0755 into 0700; a folder already at 0700 is not
        // touched.
        if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), status.st_mode & 0700) != 0) {
            return std::unexpected(last_error());
        }
    }
#endif
    return {};
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& target,
                                                  std::string_view bytes) {
    // When writing fails, the function returns before the rename, so the target keeps its previous
    // content.
    auto written = write_durably(temporary, bytes);
    if (!written) {
        return written;
    }
    return move_over(temporary, target);
}

} // namespace kivo::state_file
