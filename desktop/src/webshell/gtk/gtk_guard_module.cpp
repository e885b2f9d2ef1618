#include "webshell/gtk/gtk_guard_module.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace kivo::webshell::gtk {

namespace {

// WebKit loads every module of the folder whose name ends in ".so"; the temporary copies do not.
constexpr const char* MODULE_NAME = "libkivo-navigation-guard.so";
constexpr const char* FOLDER_PREFIX = "navigation-guard-";

// What makes a folder unfit to hold the module.
enum class Unfit { OtherOwner, OthersWrite, Link, NotFolder };

std::string unfit(const std::filesystem::path& folder, Unfit why) {
    const std::string consequence = " : la protection de la navigation ne peut pas y être mise en place.";
    switch (why) {
    case Unfit::OtherOwner:
        return "Le dossier « " + folder.string() +
               " » n’est pas un dossier privé de l’utilisateur (il appartient à un autre utilisateur)" + consequence;
    case Unfit::OthersWrite:
        return "Le dossier « " + folder.string() +
               " » n’est pas un dossier privé de l’utilisateur (d’autres utilisateurs peuvent y écrire)" +
               consequence;
    case Unfit::Link:
        return "« " + folder.string() + " » est un lien symbolique, et non un dossier de l’application" + consequence;
    case Unfit::NotFolder:
        break;
    }
    return "« " + folder.string() + " » n’est pas un dossier" + consequence;
}

// Whether a folder of these properties is the user's own that no one else may write into:
// otherwise another user could put a folder of their own in its place, between this check and a
// web process loading the module.
std::expected<void, std::string> check_owned(const std::filesystem::path& folder, const struct stat& info) {
    if (S_ISLNK(info.st_mode)) {
        return std::unexpected(unfit(folder, Unfit::Link));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(unfit(folder, Unfit::NotFolder));
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(unfit(folder, Unfit::OtherOwner));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(unfit(folder, Unfit::OthersWrite));
    }
    return {};
}

std::string cannot_place(const std::filesystem::path& where, int error) {
    return "La protection de la navigation ne peut pas être mise en place dans « " + where.string() + " » (" +
           std::strerror(error) + ").";
}

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    // Closes now and answers whether the close reported no error (a write may fail only there).
    [[nodiscard]] bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

// The base folder as the real folder it names: the user may reach it through links (a cache
// folder moved to another disk), and the program's folders go into the folder found now, whatever
// the links name later. Created (mode 0700, with its parents) when missing.
std::expected<std::filesystem::path, std::string> use_base(const std::filesystem::path& base) {
    if (base.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(base.parent_path(), error);
    }
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(cannot_place(base, errno));
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(base.c_str(), nullptr), &std::free);
    struct stat info {};
    if (real == nullptr || ::stat(real.get(), &info) != 0) {
        return std::unexpected(cannot_place(base, errno));
    }
    if (auto owned = check_owned(base, info); !owned) {
        return std::unexpected(owned.error());
    }
    return std::filesystem::path(real.get());
}

// A folder of the program's own: a real folder (not a link) of the user that no one else may
// write into. Created (mode 0700) when missing.
std::expected<void, std::string> use_own_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(cannot_place(folder, errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return std::unexpected(cannot_place(folder, errno));
    }
    return check_owned(folder, info);
}

// Whether the file holds exactly these bytes.
bool holds(const std::filesystem::path& file, std::string_view bytes) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) != bytes.size()) {
        return false;
    }
    std::string content(bytes.size(), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        auto got = ::read(fd.get(), content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return content == bytes;
}

// Writes the bytes beside the file and renames the copy over it.
std::expected<void, std::string> replace(const std::filesystem::path& file, std::string_view bytes) {
    std::string temporary = (file.parent_path() / ".navigation-guard-XXXXXX").string();
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(cannot_place(file.parent_path(), errno));
    }
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(cannot_place(file.parent_path(), error));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return fail(written < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(written);
    }
    if (!fd.close()) {
        return fail(errno);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        return fail(errno);
    }
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> place_guard_module(const std::filesystem::path& base,
                                                                     const std::string& identifier,
                                                                     std::string_view bytes, std::string_view digest) {
    auto real_base = use_base(base);
    if (!real_base) {
        return std::unexpected(real_base.error());
    }
    const auto own = *real_base / identifier;
    const auto folder = own / (FOLDER_PREFIX + std::string(digest));
    for (const auto& path : {own, folder}) {
        if (auto used = use_own_folder(path); !used) {
            return std::unexpected(used.error());
        }
    }
    // The program's own folders are private even when someone loosened them.
    for (const auto& path : {own, folder}) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && (info.st_mode & 07777) != 0700) {
            (void)::chmod(path.c_str(), 0700);
        }
    }
    const auto module = folder / MODULE_NAME;
    if (holds(module, bytes)) {
        return folder;
    }
    if (auto replaced = replace(module, bytes); !replaced) {
        return std::unexpected(replaced.error());
    }
    return folder;
}

std::filesystem::path guard_base_folder() {
    // Like every XDG variable, a relative path counts as none.
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && g_path_is_absolute(runtime)) {
        return runtime;
    }
    return g_get_user_cache_dir();
}

} // namespace kivo::webshell::gtk
