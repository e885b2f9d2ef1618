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
#include <thread>
#include <unistd.h>

namespace kivo::webshell {

namespace {

// The kernel gives a start at most 6 MiB of arguments and environment together (a quarter of the
// stack limit, never more than three quarters of 8 MiB), and the JSON writer spends at most six
// bytes on one byte of text ("\u0001"). A hand-over larger than this is no start's argument list.
constexpr std::size_t MAX_START_ARGUMENTS = 6u << 20;
constexpr std::size_t MAX_MESSAGE = 6 * (MAX_START_ARGUMENTS + PATH_MAX) + 4096;
// How long a new start waits on the running copy, all waits together: a copy that takes longer is
// not serving.
constexpr std::chrono::milliseconds HAND_OVER_TIME{10'000};
// The running copy waits for a peer's confirmation this much longer than the peer itself may
// wait, so that it never drops a peer that still had the time to confirm.
constexpr std::chrono::milliseconds RECEIVER_SLACK{2'000};
// The running copy's acknowledgement of a complete message, and the new start's confirmation
// once it has read it.
constexpr char ACKNOWLEDGED = '1';
constexpr char CONFIRMED = '1';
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

// The address of a Unix socket at a path of any length. A socket's address holds at most 107 bytes
// of path, and runtime folders may have longer names: such a path is reached through an open
// descriptor of its folder, as "/proc/self/fd/N/NAME". The folder is then resolved once, when the
// descriptor is opened, and the socket file itself still lies in it, where its permissions and
// the folder's keep other users out (an abstract address would be open to every user).
class SocketAddress {
public:
    explicit SocketAddress(const std::filesystem::path& path) {
        m_address.sun_family = AF_UNIX;
        if (fits(path.native())) {
            return;
        }
        m_folder = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (m_folder.get() < 0 ||
            !fits("/proc/self/fd/" + std::to_string(m_folder.get()) + "/" + path.filename().string())) {
            m_folder = Fd();
        }
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    // False when no address reaches the path (its folder cannot be opened).
    [[nodiscard]] bool valid() const { return m_address.sun_path[0] != '\0'; }
    [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    [[nodiscard]] socklen_t size() const { return sizeof m_address; }

private:
    bool fits(const std::string& text) {
        if (text.empty() || text.size() >= sizeof m_address.sun_path) {
            return false;
        }
        std::memcpy(m_address.sun_path, text.c_str(), text.size() + 1);
        return true;
    }

    sockaddr_un m_address{};
    // The socket's folder while the address goes through it.
    Fd m_folder;
};

using Clock = std::chrono::steady_clock;

// The time left until the deadline in whole milliseconds, rounded up; 0 once it has passed.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Bounds the socket's blocking connects and sends (SO_SNDTIMEO) by the deadline; false once it
// has passed, as a limit of 0 would mean none.
bool limit_sends(int fd, Clock::time_point deadline) {
    const int left = left_ms(deadline);
    if (left <= 0) {
        return false;
    }
    timeval limit{left / 1000, (left % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// Sends everything before the deadline (a blocking socket) or at once (a non-blocking one).
bool write_all(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline = std::nullopt) {
    while (!bytes.empty()) {
        if (deadline && !limit_sends(fd, *deadline)) {
            return false;
        }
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

// Whether a copy has a socket listening at the path, without waiting on it: a connection made or
// a full connection queue both say so (the connection made is empty, and the copy drops it).
bool someone_listens(const std::filesystem::path& path) {
    const SocketAddress address(path);
    if (!address.valid()) {
        return false;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return true;
    }
    return ::connect(fd.get(), address.get(), address.size()) == 0 ||
           (errno != ECONNREFUSED && errno != ENOENT);
}

// Takes the lock of the file, waiting for it until the deadline at most.
bool lock_before(int fd, Clock::time_point deadline) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        const int left = left_ms(deadline);
        if (left <= 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
    }
}

// The lock on the file next to the socket, held while a start binds and listens. The file exists
// only while a start holds it: the holder removes it before letting it go, and a start that got the
// lock of a file already removed takes it again on the file now at the path. So the folder keeps
// nothing of a start, and two starts never hold the lock on two different files.
class ClaimLock {
public:
    explicit ClaimLock(std::filesystem::path path) : m_path(std::move(path)) {}
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;
    ~ClaimLock() {
        if (m_fd.get() >= 0) {
            ::unlink(m_path.c_str());
        }
    }

    // Waits for the lock until the deadline at most: false when it was not had by then. A file
    // that cannot be created leaves the start without the lock.
    bool take(Clock::time_point deadline) {
        for (;;) {
            Fd fd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            if (fd.get() < 0) {
                return true;
            }
            if (!lock_before(fd.get(), deadline)) {
                return false;
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) == 0 && ::stat(m_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                m_fd = std::move(fd);
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
        }
    }

private:
    std::filesystem::path m_path;
    Fd m_fd;
};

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
        // The folder the variable names now, links followed once: a link changed later does not
        // move the socket. Only a folder of the user that no one else may write into serves.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(runtime, nullptr), &std::free);
        struct stat info {};
        if (real != nullptr && ::stat(real.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == ::getuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            return std::filesystem::path(real.get()) / (identifier + ".instance");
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
    // One line: the compact JSON writer escapes every line feed inside a text.
    return message.dump() + '\n';
}

// The arguments and working directory of a complete hand-over, or none when it is not one.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_hand_over(std::string_view message) {
    if (message.empty() || message.back() != '\n') {
        return std::nullopt;
    }
    message.remove_suffix(1);
    if (message.find('\n') != std::string_view::npos) {
        return std::nullopt;
    }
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
    return hand_over_to_running_copy(socket_path, arguments, working_directory, Clock::now() + HAND_OVER_TIME);
}

HandOver hand_over_to_running_copy(const std::filesystem::path& socket_path, const std::vector<std::string>& arguments,
                                   const std::string& working_directory, std::chrono::steady_clock::time_point deadline) {
    const SocketAddress address(socket_path);
    if (!address.valid()) {
        // No copy can listen in a folder that cannot be opened.
        return HandOver::NoneListening;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return HandOver::Failed;
    }
    // A full connection queue (a copy that stopped accepting) makes the connection wait: no
    // longer than the deadline.
    if (!limit_sends(fd.get(), deadline)) {
        return HandOver::Failed;
    }
    if (::connect(fd.get(), address.get(), address.size()) != 0) {
        // Refused: a socket file that nobody listens on any more. Absent: no copy ever listened.
        // Anything else (a full queue until the deadline among them) means a copy may be there.
        return errno == ECONNREFUSED || errno == ENOENT ? HandOver::NoneListening : HandOver::Failed;
    }
    // The arguments go to a copy of this user only.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
        return HandOver::Failed;
    }
    const auto text = hand_over_message(arguments, working_directory);
    if (text.size() > MAX_MESSAGE || !write_all(fd.get(), text, deadline)) {
        return HandOver::Failed;
    }
    // The running copy acknowledges a complete message; it acts on it only once this start
    // confirms. A start that gives up before the acknowledgement never confirms, so what it
    // reports as not taken is never carried out later either.
    char ack = 0;
    pollfd wait{fd.get(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&wait, 1, left_ms(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || ::recv(fd.get(), &ack, 1, MSG_DONTWAIT) != 1 || ack != ACKNOWLEDGED) {
        return HandOver::Failed;
    }
    const char confirm = CONFIRMED;
    if (::send(fd.get(), &confirm, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        return HandOver::Failed;
    }
    return HandOver::Delivered;
}

SingleInstance::SingleInstance(SecondInstanceHandler handler) : m_handler(std::move(handler)) {}

SingleInstance::~SingleInstance() {
    on_exit();
}

std::expected<void, std::string> SingleInstance::prepare(App& app) {
    // Every wait on the running copy together: the start answers within this time.
    const auto deadline = Clock::now() + HAND_OVER_TIME;
    auto path = single_instance_socket_path(app.identifier());
    if (!path) {
        return std::unexpected(path.error());
    }
    m_socket_path = *path;
    auto arguments = process_arguments();
    auto cwd = current_directory();
    const auto not_taken = [&app] {
        return std::unexpected(app.product_name() +
                               " est déjà ouvert, mais n’a pas pris en charge ce nouveau lancement. "
                               "Réessayez dans un instant.");
    };
    auto lock_path = m_socket_path;
    lock_path += ".lock";

    for (int attempt = 0; attempt < 3; ++attempt) {
        switch (hand_over_to_running_copy(m_socket_path, arguments, cwd, deadline)) {
        case HandOver::Delivered:
            std::fflush(nullptr);
            std::_Exit(0);
        case HandOver::Failed:
            // A copy that was ending when we reached it has closed its socket by now: start over.
            if (!someone_listens(m_socket_path) && Clock::now() < deadline) {
                continue;
            }
            // A copy is there: taking its socket would make two running copies, each writing the
            // settings and token files from its own memory.
            return not_taken();
        case HandOver::NoneListening:
            break;
        }
        const SocketAddress address(m_socket_path);
        if (!address.valid()) {
            return std::unexpected("Le dossier « " + m_socket_path.parent_path().string() +
                                   " » ne peut pas être ouvert.");
        }
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.get() < 0) {
            return std::unexpected(std::string("Le verrou d’instance unique ne peut pas être créé."));
        }
        const auto bound = [&] {
            return ::bind(listener.get(), address.get(), address.size()) == 0;
        };
        // A copy binds and listens under a lock on a file next to the socket, held for no longer
        // than that: binding creates the socket file before the copy listens on it, and a start
        // that came in between would find a socket file that nobody listens on, take it for one
        // left by a copy that ended, and remove it; both would then run.
        ClaimLock lock(lock_path);
        if (!lock.take(deadline)) {
            return not_taken();
        }
        // Binding creates the socket file, so of two starts that find none, one binds.
        bool claimed = bound();
        if (!claimed && errno == EADDRINUSE && !someone_listens(m_socket_path)) {
            // A socket file that nobody listens on: its copy ended without cleaning up.
            ::unlink(m_socket_path.c_str());
            claimed = bound();
        }
        if (claimed && ::listen(listener.get(), 16) == 0) {
            if (::pipe2(m_wake, O_CLOEXEC) != 0 || ::pipe2(m_taken, O_CLOEXEC | O_NONBLOCK) != 0) {
                ::unlink(m_socket_path.c_str());
                return std::unexpected(std::string("Le verrou d’instance unique ne peut pas être créé."));
            }
            m_listener = listener.release();
            return {};
        }
        // Another copy took the socket first: try to reach it.
    }
    return std::unexpected(std::string("Le verrou d’instance unique ne peut pas être pris."));
}

std::expected<void, std::string> SingleInstance::initialize(App& app) {
    if (m_listener < 0) {
        if (auto prepared = prepare(app); !prepared) {
            return prepared;
        }
    }
    // Later starts that arrived meanwhile waited in the connection queue.
    m_thread = std::thread([this, &app] { serve(app); });
    return {};
}

namespace {

// One hand-over being read, then taken by the main loop, then waiting for its sender's
// confirmation.
struct Peer {
    Fd fd;
    // Names the peer to the main loop's word that it took the hand-over.
    std::uint64_t id = 0;
    std::string message;
    // Set once the message is complete: posted to the main loop, then acknowledged once taken.
    std::optional<std::pair<std::vector<std::string>, std::string>> hand_over;
    bool acknowledged = false;
    std::chrono::steady_clock::time_point deadline;
};

} // namespace

void SingleInstance::serve(App& app) {
    // Every peer is read without blocking, so one that stalls or sends garbage holds up nobody.
    std::vector<std::unique_ptr<Peer>> peers;
    std::uint64_t next_id = 1;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        int timeout = -1;
        for (const auto& peer : peers) {
            const int left = left_ms(peer->deadline);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        std::vector<pollfd> waits{{m_wake[0], POLLIN, 0},
                                  {m_taken[0], POLLIN, 0},
                                  {peers.size() < MAX_PEERS ? m_listener : -1, POLLIN, 0}};
        constexpr std::size_t FIRST_PEER = 3;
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
        // The main loop took these hand-overs: it runs, so they are acknowledged now. A hand-over
        // that it took only after its sender gave up belongs to no peer any more.
        if ((waits[1].revents & POLLIN) != 0) {
            std::uint64_t id = 0;
            while (::read(m_taken[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
                for (const auto& peer : peers) {
                    if (peer->id != id || !peer->hand_over || peer->acknowledged) {
                        continue;
                    }
                    const char ack = ACKNOWLEDGED;
                    peer->acknowledged = ::send(peer->fd.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
                    if (!peer->acknowledged) {
                        finished.push_back(peer.get());
                    }
                }
            }
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            auto& peer = *peers[i];
            if (waits[i + FIRST_PEER].revents == 0) {
                // Silent until its time ran out. A peer that sent something is read first, even
                // late: after this copy was stopped for a while, a confirmation may wait unread.
                if (peer.deadline <= Clock::now()) {
                    finished.push_back(&peer);
                }
                continue;
            }
            auto got = ::recv(peer.fd.get(), buffer.data(), buffer.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                // The sender gave up (or the read failed) before it confirmed: nothing is done.
                finished.push_back(&peer);
                continue;
            }
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
            if (peer.hand_over) {
                // The confirmation: the sender read the acknowledgement in its time and ended.
                // Anything else, or anything before the acknowledgement, ends the peer.
                if (peer.acknowledged && bytes.size() == 1 && bytes[0] == CONFIRMED) {
                    app.post([this, &app, hand_over = std::move(*peer.hand_over)]() mutable {
                        if (m_handler) {
                            m_handler(app, std::move(hand_over.first), std::move(hand_over.second));
                        }
                    });
                }
                finished.push_back(&peer);
                continue;
            }
            const auto old_size = peer.message.size();
            peer.message.append(bytes);
            const auto end = peer.message.find('\n', old_size);
            if (end == std::string::npos) {
                if (peer.message.size() > MAX_MESSAGE) {
                    finished.push_back(&peer);
                }
                continue;
            }
            // A complete message, and nothing after it: the sender waits for the acknowledgement.
            auto hand_over = end + 1 == peer.message.size() ? parse_hand_over(peer.message) : std::nullopt;
            peer.message.clear();
            peer.message.shrink_to_fit();
            if (!hand_over) {
                finished.push_back(&peer);
                continue;
            }
            peer.hand_over = std::move(hand_over);
            // Acknowledged only once the main loop has taken it: a copy whose main loop hangs
            // never answers, and the new start reports that it was not taken.
            app.post([this, id = peer.id] {
                if (m_taken[1] >= 0) {
                    (void)!::write(m_taken[1], &id, sizeof id);
                }
            });
        }
        std::erase_if(peers, [&finished](const auto& peer) {
            return std::find(finished.begin(), finished.end(), peer.get()) != finished.end();
        });

        if ((waits[2].revents & POLLIN) == 0) {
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
        peer->id = next_id++;
        // The sender's own time began before it connected, so it has given up by then.
        peer->deadline = Clock::now() + HAND_OVER_TIME + RECEIVER_SLACK;
        peers.push_back(std::move(peer));
    }
}

void SingleInstance::on_ending() {
    if (m_wake[1] >= 0) {
        (void)!::write(m_wake[1], "x", 1);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SingleInstance::on_exit() {
    on_ending();
    if (m_listener >= 0) {
        // The name goes first: a start that waited in the queue retries once the socket closes,
        // and the socket file it then makes must not be the one removed here.
        ::unlink(m_socket_path.c_str());
        ::close(m_listener);
        m_listener = -1;
    }
    for (auto* fd_ref : {&m_wake[0], &m_wake[1], &m_taken[0], &m_taken[1]}) {
        auto& fd = *fd_ref;
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace kivo::webshell
