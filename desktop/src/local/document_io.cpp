// Reading and writing the documents of the file service.

#include "local/file_service.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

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
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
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

// Saves of one document, in the order they started. Each save fills a temporary file of its own
// at its own pace; the replacements of the document then happen one at a time, in that order, so
// the save that started last is the one the document holds, whole.
struct DocumentQueue {
    std::mutex mutex; // guards the fields below
    std::condition_variable turn_changed;
    std::uint64_t next_ticket = 0;
    // The ticket whose replacement may run now.
    std::uint64_t serving = 0;
    // Tickets that ended before their turn came (their save failed early).
    std::set<std::uint64_t> ended_early;
    // Saves holding a ticket; the queue is forgotten when none is left.
    int users = 0;
};

// A document is its folder (device and inode, whatever the path that led there) and its name.
struct DocumentKey {
    dev_t device;
    ino_t inode;
    std::string name;
    auto operator<=>(const DocumentKey&) const = default;
};

std::mutex queues_mutex; // guards `queues`
std::map<DocumentKey, std::shared_ptr<DocumentQueue>> queues;

// One save's place in its document's queue, from the start of the save to its end.
class SaveTurn {
public:
    explicit SaveTurn(DocumentKey key) : m_key(std::move(key)) {
        {
            std::lock_guard lock(queues_mutex);
            auto& queue = queues[m_key];
            if (!queue) {
                queue = std::make_shared<DocumentQueue>();
            }
            m_queue = queue;
            std::lock_guard queue_lock(m_queue->mutex);
            ++m_queue->users;
            m_ticket = m_queue->next_ticket++;
        }
    }

    ~SaveTurn() {
        {
            std::lock_guard lock(m_queue->mutex);
            if (m_waited) {
                advance();
            } else {
                m_queue->ended_early.insert(m_ticket);
                skip_ended();
            }
        }
        m_queue->turn_changed.notify_all();
        std::lock_guard lock(queues_mutex);
        std::lock_guard queue_lock(m_queue->mutex);
        if (--m_queue->users == 0) {
            queues.erase(m_key);
        }
    }

    SaveTurn(const SaveTurn&) = delete;
    SaveTurn& operator=(const SaveTurn&) = delete;

    // Waits until every save of the document that started earlier has ended; the replacement
    // runs between this call and the end of the turn.
    void wait() {
        std::unique_lock lock(m_queue->mutex);
        m_queue->turn_changed.wait(lock, [&] { return m_queue->serving == m_ticket; });
        m_waited = true;
    }

private:
    // Under the queue's lock.
    void advance() {
        ++m_queue->serving;
        skip_ended();
    }
    void skip_ended() {
        while (m_queue->ended_early.erase(m_queue->serving) != 0) {
            ++m_queue->serving;
        }
    }

    DocumentKey m_key;
    std::shared_ptr<DocumentQueue> m_queue;
    std::uint64_t m_ticket = 0;
    bool m_waited = false;
};

// The longest name the folder accepts; 255 bytes when the system does not say.
std::size_t name_limit(int folder) {
    long limit = ::fpathconf(folder, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

constexpr std::string_view TEMPORARY_SUFFIX = ".kivo-tmp";
constexpr std::size_t RANDOM_HEX_DIGITS = 12;
// A temporary file nobody has written for this long, and that no save holds, was abandoned.
constexpr auto ABANDONED_AFTER = std::chrono::minutes(10);

// The start of the hidden names of a document's saves: "." + the document's name + ".". The
// document's name is cut, at a character boundary, when a whole temporary name would not fit the
// folder's name limit; the document itself keeps its name.
std::string temporary_prefix(std::string_view name, std::size_t limit) {
    const std::size_t fixed = 2 + RANDOM_HEX_DIGITS + TEMPORARY_SUFFIX.size();
    return "." + text::truncate_to_bytes(name, limit > fixed ? limit - fixed : 0) + ".";
}

// A hidden name next to the document for one save: the prefix, random hexadecimal digits and
// ".kivo-tmp".
std::string temporary_name(std::string_view prefix) {
    std::array<unsigned char, RANDOM_HEX_DIGITS / 2> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // Without the system's random source the name stays unique through O_EXCL and retries.
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(random.data(), &now, std::min(sizeof now, random.size()));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string temporary(prefix);
    for (unsigned char byte : random) {
        temporary += HEX[byte >> 4];
        temporary += HEX[byte & 0x0F];
    }
    return temporary + std::string(TEMPORARY_SUFFIX);
}

// Whether `entry` is one of the temporary names that start with `prefix`.
bool is_temporary_name(std::string_view entry, std::string_view prefix) {
    if (entry.size() != prefix.size() + RANDOM_HEX_DIGITS + TEMPORARY_SUFFIX.size() || !entry.starts_with(prefix) ||
        !entry.ends_with(TEMPORARY_SUFFIX)) {
        return false;
    }
    const auto digits = entry.substr(prefix.size(), RANDOM_HEX_DIGITS);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files that saves of the document left behind when the program stopped in
// the middle of them. A save holds a lock on its temporary file for as long as the file exists
// under its name, so a file that can be locked, and was last written long ago, belongs to no save
// in progress, in this process or another.
void remove_abandoned_temporaries(int folder, std::string_view prefix) {
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) {
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (is_temporary_name(entry->d_name, prefix)) {
            candidates.emplace_back(entry->d_name);
        }
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& candidate : candidates) {
        Descriptor file(::openat(folder, candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (now - written < ABANDONED_AFTER || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        (void)::unlinkat(folder, candidate.c_str(), 0);
    }
}

// Copies the whole file at `from` (from its start) into `to`.
std::error_code copy_contents(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) < 0) {
        return last_error();
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (got == 0) {
            return {};
        }
        if (auto error = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return error;
        }
    }
}

// The extended attribute that holds a file's POSIX access control list.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// Whether the existing document may be replaced: none when it may (or does not exist), else why
// not. The rename that replaces a document needs only the folder's permissions, so the
// document's own are checked here. Root may write any file, but a file with no write permission
// bit at all is read-only for everyone.
std::error_code replacement_refusal(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return SaveRefusal::ReadOnly;
    }
    // The permission bits and the access control list, as the system judges them for this user.
    // Other errors (a read-only file system) come back from the writing itself.
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
        return SaveRefusal::NotWritable;
    }
    return {};
}

// Gives the save's file what the document it replaces holds besides its bytes: its owner (when
// the user may give it: root), its group (when the user may give it: a group the user belongs to,
// or any for root), its access control list, or none when it has none (the folder's default list
// is not added), and its permission bits.
void keep_access(const fs::path& document, int file, const struct stat& existing) {
    if (::fchown(file, existing.st_uid, existing.st_gid) != 0) {
        (void)::fchown(file, static_cast<uid_t>(-1), existing.st_gid);
    }
    std::string acl;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::lgetxattr(document.c_str(), ACCESS_ACL, nullptr, 0);
        if (size <= 0) {
            break;
        }
        acl.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::lgetxattr(document.c_str(), ACCESS_ACL, acl.data(), acl.size());
        if (got >= 0) {
            acl.resize(static_cast<std::size_t>(got));
            break;
        }
        // ERANGE: the list grew meanwhile; anything else: no list to copy.
        acl.clear();
        if (errno != ERANGE) {
            break;
        }
    }
    if (!acl.empty()) {
        (void)::fsetxattr(file, ACCESS_ACL, acl.data(), acl.size(), 0);
    } else {
        (void)::fremovexattr(file, ACCESS_ACL);
    }
    // After the list: the permission bits are its owner, mask and other entries.
    (void)::fchmod(file, existing.st_mode & 07777);
}

// How long the end of the program waits for a save that is replacing its document.
constexpr auto REPLACING_WAIT = std::chrono::seconds(10);

class SaveRefusalCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kivo-save-refusal"; }
    std::string message(int value) const override {
        switch (static_cast<SaveRefusal>(value)) {
        case SaveRefusal::ReadOnly:
            return "le fichier est en lecture seule";
        case SaveRefusal::NotWritable:
            return "vous n’avez pas le droit de modifier ce fichier";
        }
        return "le fichier ne peut pas être remplacé";
    }
};

} // namespace

std::error_code make_error_code(SaveRefusal refusal) {
    static const SaveRefusalCategory category;
    return {static_cast<int>(refusal), category};
}

SaveCutoff::~SaveCutoff() {
    if (m_folder >= 0) {
        ::close(m_folder);
    }
}

bool SaveCutoff::abandon() {
    std::unique_lock lock(m_mutex);
    if (m_stage == Stage::Replacing) {
        m_ended.wait_for(lock, REPLACING_WAIT, [&] { return m_stage != Stage::Replacing; });
        return false;
    }
    if (m_stage != Stage::Writing) {
        return false;
    }
    if (m_folder >= 0) {
        (void)::unlinkat(m_folder, m_temporary.c_str(), 0);
    }
    m_stage = Stage::Abandoned;
    return true;
}

bool SaveCutoff::create_temporary(int folder, const std::function<std::string()>& create) {
    // Under the lock: the end of the program removes the file at once, or finds no file made.
    std::lock_guard lock(m_mutex);
    if (m_stage == Stage::Abandoned) {
        return false;
    }
    m_temporary = create();
    if (!m_temporary.empty()) {
        m_folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    }
    return true;
}

bool SaveCutoff::begin_replacing() {
    std::lock_guard lock(m_mutex);
    if (m_stage == Stage::Abandoned) {
        return false;
    }
    m_stage = Stage::Replacing;
    return true;
}

void SaveCutoff::end() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stage != Stage::Abandoned) {
            m_stage = Stage::Ended;
        }
    }
    m_ended.notify_all();
}

std::expected<void, std::error_code> write_atomically(const fs::path& path, std::string_view bytes) {
    return write_atomically(path, [bytes](int fd) { return write_all(fd, bytes); });
}

std::expected<void, std::error_code> write_atomically(const fs::path& path, const DocumentFiller& fill,
                                                     SaveCutoff* cutoff) {
    const fs::path target = final_target(path);
    const fs::path folder_path = target.parent_path();
    const std::string name = target.filename().string();
    Descriptor folder(::open(folder_path.empty() ? "." : folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return std::unexpected(last_error());
    }
    struct stat folder_info {};
    if (::fstat(folder.get(), &folder_info) != 0) {
        return std::unexpected(last_error());
    }
    SaveTurn turn(DocumentKey{folder_info.st_dev, folder_info.st_ino, name});

    // The replacement keeps the document's permissions: a private file stays private.
    struct stat existing {};
    const bool exists = ::fstatat(folder.get(), name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode);
    if (auto refused = replacement_refusal(folder.get(), name)) {
        return std::unexpected(refused);
    }

    // A name of this save's own, created here and never followed: another save, of this process
    // or another, never touches it, and a link planted in the folder is never written through.
    const std::string prefix = temporary_prefix(name, name_limit(folder.get()));
    std::string temporary;
    Descriptor file(-1);
    std::error_code not_created;
    auto create = [&]() -> std::string {
        for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
            temporary = temporary_name(prefix);
            file = Descriptor(::openat(folder.get(), temporary.c_str(),
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!file.valid() && errno != EEXIST) {
                break;
            }
        }
        if (!file.valid()) {
            not_created = last_error();
            return {};
        }
        return temporary;
    };
    // However the save ends, the end of the program no longer waits for it.
    std::unique_ptr<SaveCutoff, void (*)(SaveCutoff*)> ended(cutoff, [](SaveCutoff* c) {
        if (c != nullptr) {
            c->end();
        }
    });
    const auto cancelled = std::make_error_code(std::errc::operation_canceled);
    if (cutoff == nullptr) {
        (void)create();
    } else if (!cutoff->create_temporary(folder.get(), create)) {
        return std::unexpected(cancelled);
    }
    if (!file.valid()) {
        return std::unexpected(not_created);
    }
    // Held until the file is closed, after its rename or its removal: the mark of a save in
    // progress (see remove_abandoned_temporaries).
    (void)::flock(file.get(), LOCK_EX | LOCK_NB);
    auto abandon = [&](std::error_code error) {
        // A partial hidden copy of a large document would only take room on the disk.
        file.reset();
        (void)::unlinkat(folder.get(), temporary.c_str(), 0);
        return std::unexpected(error);
    };
    if (exists) {
        keep_access(folder_path.empty() ? fs::path(name) : folder_path / name, file.get(), existing);
    }
    if (auto error = fill(file.get())) {
        return abandon(error);
    }
    if (::fsync(file.get()) != 0) {
        return abandon(last_error());
    }

    turn.wait();
    // The document may have been made read-only while the new content was written.
    if (auto refused = replacement_refusal(folder.get(), name)) {
        return abandon(refused);
    }
    if (cutoff != nullptr && !cutoff->begin_replacing()) {
        // The end of the program removed the temporary file.
        return std::unexpected(cancelled);
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0) {
        (void)::fsync(folder.get());
        if (auto error = file.reset()) {
            return std::unexpected(error);
        }
        remove_abandoned_temporaries(folder.get(), prefix);
        return {};
    }

    // The rename failed: the document is written in place, from the temporary file, which is
    // then removed.
    Descriptor direct(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!direct.valid()) {
        return abandon(last_error());
    }
    std::error_code error = copy_contents(file.get(), direct.get());
    if (!error && ::fsync(direct.get()) != 0) {
        error = last_error();
    }
    if (auto closed = direct.reset(); !error) {
        error = closed;
    }
    file.reset();
    (void)::unlinkat(folder.get(), temporary.c_str(), 0);
    if (error) {
        return std::unexpected(error);
    }
    return {};
}

std::expected<DocumentForReply, std::error_code> open_document(const fs::path& path, std::uint64_t limit) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        return std::unexpected(last_error());
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(info.st_mode)) {
        // Devices and pipes have no size to announce: their bytes are read here, up to the limit.
        file.reset();
        auto bytes = read_document(path, limit);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        return DocumentForReply{nullptr, std::move(*bytes)};
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    auto body = std::make_shared<const webshell::SchemeFileBody>(file.get(), static_cast<std::uint64_t>(info.st_size));
    file.release();
    return DocumentForReply{std::move(body), {}};
}

std::expected<int, std::error_code> anonymous_file(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    // File systems without unnamed files: a named one, removed at once.
    std::string pattern = (folder / ".kivo-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    (void)::unlink(pattern.c_str());
    return fd;
}

std::error_code copy_file_contents(int from, int to) {
    return copy_contents(from, to);
}

std::error_code write_bytes(int fd, std::string_view bytes) {
    return write_all(fd, bytes);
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
