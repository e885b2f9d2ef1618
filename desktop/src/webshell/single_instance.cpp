#include "webshell/single_instance.hpp"

#include "webshell/process.hpp"

#include "url/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kivo::webshell {

namespace {

// A hand-over larger than this is not a start's argument list; it is dropped.
constexpr std::size_t MAX_MESSAGE = 1u << 20;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A private folder of the user: created with mode 0700 when missing, refused when another user
// owns it or others may enter it.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("Le dossier « " + folder.string() + " » ne peut pas être créé.");
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 0077) != 0) {
        return std::unexpected("Le dossier « " + folder.string() + " » n’est pas un dossier privé de l’utilisateur.");
    }
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> single_instance_socket_path(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
            return std::filesystem::path(runtime) / (identifier + ".instance");
        }
    }
    std::filesystem::path folder = "/tmp/" + identifier + "-" + std::to_string(::getuid());
    if (auto made = ensure_private_folder(folder); !made) {
        return std::unexpected(made.error());
    }
    return folder / "instance";
}

bool hand_over_to_running_copy(const std::filesystem::path& socket_path, const std::vector<std::string>& arguments,
                               const std::string& working_directory) {
    sockaddr_un address{};
    if (!fill_address(socket_path, address)) {
        return false;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return false;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // The hand-over carries texts. An argument or folder that is not valid UTF-8 is no text: it
    // goes over as the empty text, which names no document or link, rather than with its invalid
    // bytes replaced, which could name another file.
    auto as_text = [](const std::string& bytes) {
        return url::utf8_scrub(bytes) == bytes ? bytes : std::string();
    };
    std::vector<std::string> texts;
    texts.reserve(arguments.size());
    for (const auto& argument : arguments) {
        texts.push_back(as_text(argument));
    }
    nlohmann::json message{{"args", std::move(texts)}, {"cwd", as_text(working_directory)}};
    auto text = message.dump();
    if (!write_all(fd.get(), text)) {
        return false;
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Wait for the running copy to acknowledge, so that the hand-over is not lost if it ends now.
    char ack = 0;
    pollfd wait{fd.get(), POLLIN, 0};
    if (::poll(&wait, 1, 5000) > 0) {
        (void)::recv(fd.get(), &ack, 1, 0);
    }
    return true;
}

SingleInstance::SingleInstance(SecondInstanceHandler handler) : m_handler(std::move(handler)) {}

SingleInstance::~SingleInstance() {
    on_exit();
}

std::expected<void, std::string> SingleInstance::initialize(App& app) {
    auto path = single_instance_socket_path(app.identifier());
    if (!path) {
        return std::unexpected(path.error());
    }
    m_socket_path = *path;
    auto arguments = process_arguments();
    auto cwd = current_directory();
    // Two copies starting together must not both take the socket: the check and the bind happen
    // under a lock on a file next to it.
    auto lock_path = m_socket_path;
    lock_path += ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() >= 0) {
        while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

    for (int attempt = 0; attempt < 3; ++attempt) {
        if (hand_over_to_running_copy(m_socket_path, arguments, cwd)) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        sockaddr_un address{};
        if (!fill_address(m_socket_path, address)) {
            return std::unexpected(std::string("Le chemin du verrou d’instance unique est trop long."));
        }
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.get() < 0) {
            return std::unexpected(std::string("Le verrou d’instance unique ne peut pas être créé."));
        }
        // Nobody answered: a socket file left there belongs to a copy that ended without cleaning up.
        ::unlink(m_socket_path.c_str());
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener.get(), 16) == 0) {
            m_listener = listener.release();
            if (::pipe2(m_wake, O_CLOEXEC) != 0) {
                return std::unexpected(std::string("Le verrou d’instance unique ne peut pas être créé."));
            }
            m_thread = std::thread([this, &app] { serve(app); });
            return {};
        }
        // Another copy bound it between our attempts: try to reach it again.
    }
    return std::unexpected(std::string("Le verrou d’instance unique ne peut pas être pris."));
}

void SingleInstance::serve(App& app) {
    for (;;) {
        pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((waits[1].revents & (POLLIN | POLLHUP)) != 0) {
            return;
        }
        Fd peer(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::getuid()) {
            continue;
        }
        std::string message;
        char buffer[4096];
        bool complete = false;
        for (;;) {
            pollfd wait{peer.get(), POLLIN, 0};
            if (::poll(&wait, 1, 5000) <= 0) {
                break;
            }
            auto got = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                complete = got == 0;
                break;
            }
            message.append(buffer, static_cast<std::size_t>(got));
            if (message.size() > MAX_MESSAGE) {
                break;
            }
        }
        if (!complete) {
            continue;
        }
        auto parsed = nlohmann::json::parse(message, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array() ||
            !parsed.contains("cwd") || !parsed["cwd"].is_string()) {
            continue;
        }
        std::vector<std::string> arguments;
        bool valid = true;
        for (const auto& argument : parsed["args"]) {
            if (!argument.is_string()) {
                valid = false;
                break;
            }
            arguments.push_back(argument.get<std::string>());
        }
        if (!valid) {
            continue;
        }
        auto cwd = parsed["cwd"].get<std::string>();
        app.post([this, &app, arguments = std::move(arguments), cwd = std::move(cwd)]() mutable {
            if (m_handler) {
                m_handler(app, std::move(arguments), std::move(cwd));
            }
        });
        (void)write_all(peer.get(), "1");
    }
}

void SingleInstance::on_exit() {
    if (m_wake[1] >= 0) {
        (void)!::write(m_wake[1], "x", 1);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
        ::unlink(m_socket_path.c_str());
    }
    for (auto& fd : m_wake) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace kivo::webshell
