// Reading and writing the documents of the file service.

#include "files/file_service.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Closes now; a failure of close after a write means the data may not have reached the disk.
    std::error_code reset() {
        std::error_code error;
        if (m_fd >= 0 && ::close(m_fd) != 0 && errno != EINTR) {
            error = last_error();
        }
        m_fd = -1;
        return error;
    }

private:
    int m_fd;
};

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Writes the whole file at the descriptor's path and flushes it to the disk.
std::error_code write_and_sync(Descriptor& file, std::string_view bytes) {
    if (auto error = write_all(file.get(), bytes)) {
        return error;
    }
    if (::fsync(file.get()) != 0) {
        return last_error();
    }
    return file.reset();
}

// The file a path finally names: a symbolic link is followed to its target, so that saving a
// document through a link replaces the linked file, not the link.
fs::path final_target(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(current, error)) {
            return current;
        }
        fs::path target = fs::read_symlink(current, error);
        if (error) {
            return current;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current;
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::expected<void, std::error_code> write_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path target = final_target(path);
    const fs::path folder = target.parent_path();
    const fs::path temporary = folder / ("." + target.filename().string() + ".kivo-tmp");

    // The replacement keeps the document's permissions: a private file stays private.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    // A temporary file left by an earlier failure, or a link planted in its place, is removed
    // first; the new one is created afresh, never followed.
    // A failure to remove it is reported by the creation below.
    (void)::unlink(temporary.c_str());
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return std::unexpected(last_error());
    }
    if (exists) {
        (void)::fchmod(file.get(), existing.st_mode & 07777);
    }
    if (auto error = write_and_sync(file, bytes)) {
        // A partial hidden copy of a large document would only take room on the disk.
        file.reset();
        (void)::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    if (::rename(temporary.c_str(), target.c_str()) == 0) {
        sync_folder(folder);
        return {};
    }

    // The rename failed: the document is written in place.
    (void)::unlink(temporary.c_str());
    Descriptor direct(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!direct.valid()) {
        return std::unexpected(last_error());
    }
    if (auto error = write_and_sync(direct, bytes)) {
        return std::unexpected(error);
    }
    return {};
}

std::expected<std::string, std::error_code> read_document(const fs::path& path, std::uint64_t limit) {
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    // Not blocking on open: a named pipe chosen by mistake must not hold the thread forever.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        return std::unexpected(last_error());
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    const bool regular = S_ISREG(info.st_mode);
    if (regular && static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::unexpected(too_large);
    }
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }

    // The size is known for a regular file: the bytes go straight into a buffer of that size. The
    // file may grow meanwhile, and devices report no size, so reading goes on up to the limit.
    std::string bytes;
    std::size_t filled = 0;
    bytes.resize(regular ? static_cast<std::size_t>(info.st_size) + 1 : 64 * 1024);
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit) {
                return std::unexpected(too_large);
            }
            bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() * 2));
        }
        ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
        if (filled > limit) {
            return std::unexpected(too_large);
        }
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace kivo
