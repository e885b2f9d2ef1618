#include "webshell/single_instance.hpp"

#include "webshell/process.hpp"

#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kivo::webshell {

namespace {

// The kernel gives a start at most 6 MiB of arguments and environment together (a quarter of the
// stack limit, never more than three quarters of 8 MiB), and the JSON writer spends at most six
// bytes on one byte of text ("\u0001"). A hand-over larger than this is no start's argument list.
constexpr std::size_t MAX_START_ARGUMENTS = 6u << 20;
constexpr std::size_t MAX_MESSAGE = 6 * (MAX_START_ARGUMENTS + PATH_MAX) + 4096;
// How long a hand-over may take from the connection to the running copy's acknowledgement, on
// either side; a copy that takes longer is not serving.
constexpr int HAND_OVER_MS = 10'000;
// Hand-overs read at the same time; more wait in the listen queue.
constexpr std::size_t MAX_PEERS = 8;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) {
                ::close(m_fd);
            }
            m_fd = other.release();
        }
        return *this;
    }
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

// Whether a copy accepts connections at the path (an empty connection, which it drops).
bool someone_listens(const std::filesystem::path& path) {
    sockaddr_un address{};
    if (!fill_address(path, address)) {
        return false;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return true;
    }
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
           (errno != ECONNREFUSED && errno != ENOENT);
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

std::string hand_over_message(const std::vector<std::string>& arguments, const std::string& working_directory) {
    // The hand-over carries texts. An argument or folder that is not valid UTF-8 is no text: it
    // goes over as the empty text, which names no document or link, rather than with its invalid
    // bytes replaced, which could name another file.
    auto as_text = [](const std::string& bytes) {
        return text::is_valid_utf8(bytes) ? bytes : std::string();
    };
    std::vector<std::string> texts;
    texts.reserve(arguments.size());
    for (const auto& argument : arguments) {
        texts.push_back(as_text(argument));
    }
    nlohmann::json message{{"args", std::move(texts)}, {"cwd", as_text(working_directory)}};
    return message.dump();
}

// The arguments and working directory of a complete hand-over, or none when it is not one.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_hand_over(std::string_view message) {
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array() ||
        !parsed.contains("cwd") || !parsed["cwd"].is_string()) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    arguments.reserve(parsed["args"].size());
    for (const auto& argument : parsed["args"]) {
        if (!argument.is_string()) {
            return std::nullopt;
        }
        arguments.push_back(argument.get<std::string>());
    }
    return std::pair{std::move(arguments), parsed["cwd"].get<std::string>()};
}

HandOver hand_over_to_running_copy(const std::filesystem::path& socket_path, const std::vector<std::string>& arguments,
                                   const std::string& working_directory) {
    sockaddr_un address{};
    if (!fill_address(socket_path, address)) {
        // No copy can listen at a path that does not fit.
        return HandOver::NoneListening;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return HandOver::Failed;
    }
    // Bounds the connection (a full listen queue) and every send: a copy that stopped reading is
    // not waited for forever.
    timeval limit{HAND_OVER_MS / 1000, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Refused: a socket file that nobody listens on any more. Absent: no copy ever listened.
        // Anything else means a copy may be there.
        return errno == ECONNREFUSED || errno == ENOENT ? HandOver::NoneListening : HandOver::Failed;
    }
    const auto text = hand_over_message(arguments, working_directory);
    if (text.size() > MAX_MESSAGE || !write_all(fd.get(), text)) {
        return HandOver::Failed;
    }
    ::shutdown(fd.get(), SHUT_WR);
    // The running copy acknowledges once the hand-over is queued for its main thread; without that
    // the arguments may be lost, which the caller must say.
    char ack = 0;
    pollfd wait{fd.get(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&wait, 1, HAND_OVER_MS)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != '1') {
        return HandOver::Failed;
    }
    return HandOver::Delivered;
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
        switch (hand_over_to_running_copy(m_socket_path, arguments, cwd)) {
        case HandOver::Delivered:
            std::fflush(nullptr);
            std::_Exit(0);
        case HandOver::Failed:
            // A copy that was ending when we reached it has closed its socket by now: start over.
            if (!someone_listens(m_socket_path)) {
                continue;
            }
            // A copy is there: taking its socket would make two running copies, each writing the
            // settings and token files from its own memory.
            return std::unexpected(app.product_name() +
                                   " est déjà ouvert, mais n’a pas pris en charge ce nouveau lancement. "
                                   "Réessayez dans un instant.");
        case HandOver::NoneListening:
            break;
        }
        sockaddr_un address{};
        if (!fill_address(m_socket_path, address)) {
            return std::unexpected(std::string("Le chemin du verrou d’instance unique est trop long."));
        }
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.get() < 0) {
            return std::unexpected(std::string("Le verrou d’instance unique ne peut pas être créé."));
        }
        // Nobody listens: a socket file left there belongs to a copy that ended without cleaning up.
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

namespace {

// One hand-over being read.
struct Peer {
    Fd fd;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
};

} // namespace

void SingleInstance::serve(App& app) {
    // Every peer is read without blocking, so one that stalls or sends garbage holds up nobody.
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(peers, [now](const auto& peer) { return peer->deadline <= now; });
        int timeout = -1;
        for (const auto& peer : peers) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(peer->deadline - now).count();
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        std::vector<pollfd> waits{{m_wake[0], POLLIN, 0}, {peers.size() < MAX_PEERS ? m_listener : -1, POLLIN, 0}};
        for (const auto& peer : peers) {
            waits.push_back({peer->fd.get(), POLLIN, 0});
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((waits[0].revents & (POLLIN | POLLHUP)) != 0) {
            return;
        }
        std::vector<Peer*> finished;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (waits[i + 2].revents == 0) {
                continue;
            }
            auto& peer = *peers[i];
            auto got = ::recv(peer.fd.get(), buffer.data(), buffer.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got > 0) {
                peer.message.append(buffer.data(), static_cast<std::size_t>(got));
                if (peer.message.size() > MAX_MESSAGE) {
                    finished.push_back(&peer);
                    peer.message.clear();
                    peer.message.shrink_to_fit();
                }
                continue;
            }
            // The end of the message (or a failed read, which leaves it incomplete).
            if (got == 0) {
                if (auto hand_over = parse_hand_over(peer.message)) {
                    app.post([this, &app, hand_over = std::move(*hand_over)]() mutable {
                        if (m_handler) {
                            m_handler(app, std::move(hand_over.first), std::move(hand_over.second));
                        }
                    });
                    (void)write_all(peer.fd.get(), "1");
                }
            }
            finished.push_back(&peer);
        }
        std::erase_if(peers, [&finished](const auto& peer) {
            return std::find(finished.begin(), finished.end(), peer.get()) != finished.end();
        });

        if ((waits[1].revents & POLLIN) == 0) {
            continue;
        }
        Fd accepted(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.get() < 0) {
            continue;
        }
        // Only the user's own starts are heard.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::getuid()) {
            continue;
        }
        auto peer = std::make_unique<Peer>();
        peer->fd = Fd(accepted.release());
        peer->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HAND_OVER_MS);
        peers.push_back(std::move(peer));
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
