#include "platform/update/updater.hpp"

#include "configuration/version.hpp"
#include "network/transfers.hpp"
#include "network/trust_anchors.hpp"
#include "platform/update/minisign.hpp"
#include "runtime/async_runtime.hpp"
#include "text/json.hpp"
#include "url/url.hpp"
#include "webshell/process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace kivo::update {

namespace {

// The package download's own limits: a program file is a few tens of MiB.
constexpr std::size_t FEED_MAX_BYTES = 1 << 20;
constexpr std::size_t PACKAGE_MAX_BYTES = std::size_t(512) << 20;
constexpr long CONNECT_TIMEOUT_MS = 20L * 1000;
// Said when a package download stopped making progress.
constexpr const char* STALLED =
    "plus rien n’arrivait du serveur. Vérifiez votre connexion Internet, puis recherchez à nouveau la mise à jour.";

#if defined(__x86_64__)
constexpr const char* ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr const char* ARCH = "aarch64";
#elif defined(__i386__)
constexpr const char* ARCH = "i686";
#elif defined(__arm__)
constexpr const char* ARCH = "armv7";
#else
constexpr const char* ARCH = "unknown";
#endif

// Where the body of a request goes, up to a limit of its own, and when it last received a byte.
// Called on the network loop's thread.
class Sink {
public:
    using Clock = std::chrono::steady_clock;
    Sink(std::size_t limit, std::string too_large) : limit(limit), too_large(std::move(too_large)) {}
    virtual ~Sink() = default;
    // False stops the transfer; `failure` then says why.
    bool accept(std::string_view data) {
        if (received + data.size() > limit) {
            failure = too_large;
            return false;
        }
        if (!write(data)) {
            return false;
        }
        received += data.size();
        last_progress = Clock::now();
        return true;
    }

    // False stops the transfer when nothing arrived for longer than the stall limit.
    bool progressing() {
        if (Clock::now() - last_progress <= stall_limit) {
            return true;
        }
        failure = STALLED;
        return false;
    }

    // Set before the transfer starts, when it has a stall limit.
    std::chrono::milliseconds stall_limit{0};
    Clock::time_point last_progress = Clock::now();

    // The most bytes the body may have, and what a larger one is told (also when its announced
    // length says so before any byte of it arrives).
    const std::size_t limit;
    const std::string too_large;
    std::size_t received = 0;
    std::optional<std::string> failure;

private:
    virtual bool write(std::string_view data) = 0;
};

// The body in memory.
class MemorySink final : public Sink {
public:
    explicit MemorySink(std::size_t limit) : Sink(limit, "la réponse du serveur est trop volumineuse.") {}
    std::string bytes;

private:
    bool write(std::string_view data) override {
        bytes.append(data);
        return true;
    }
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t length = size * count;
    return sink->accept(std::string_view(data, length)) ? length : 0;
}

// libcurl calls it while the transfer runs, also when nothing arrives: the network loop runs every
// transfer at least once a second. Non-zero stops the transfer.
int watch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Sink*>(user)->progressing() ? 0 : 1;
}

// How long a request may take: a total deadline (a feed), or none but a longest pause without a
// byte (a package, which a slow but steady link may take long to bring). Zero: no such limit.
struct Limits {
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds stall{0};
};

// What a finished request answers: its status, or the sentence of its failure.
struct Status {
    long code = 0;
    // Set when no complete reply arrived.
    std::optional<std::string> failure;
};

// One GET over https only (redirects included), bounded by the limits, its body into the sink
// (which must live until on_done). on_done is called on a worker of the async runtime.
void fetch(const std::string& address, const UpdaterOptions& options, Limits limits, std::shared_ptr<Sink> sink,
           std::function<void(Status)> on_done) {
    auto fail = [&](std::string sentence) {
        async_runtime::spawn([on_done, sentence] { on_done(Status{0, sentence}); });
    };
    if (!transfers::curl_ready()) {
        return fail("Le client réseau est indisponible.");
    }
    transfers::CurlEasy handle(curl_easy_init());
    if (!handle) {
        return fail("Le client réseau est indisponible.");
    }
    const std::string_view anchors =
        options.trust_anchors_pem.empty() ? MOZILLA_TRUST_ANCHORS : std::string_view(options.trust_anchors_pem);
    curl_blob blob{const_cast<char*>(anchors.data()), anchors.size(), CURL_BLOB_COPY};
    const std::string agent = "KIVO-Vuvedud/" + options.current_version;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle.get(), option, value) == CURLE_OK; };
    set(CURLOPT_URL, address.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_NOSIGNAL, 1L);
    // Connecting (the name lookup included) is bounded by the shortest of the limits: the stall
    // limit is watched only once the request is under way.
    long connect_ms = CONNECT_TIMEOUT_MS;
    for (const auto limit : {limits.total, limits.stall}) {
        if (limit.count() > 0) {
            connect_ms = std::min(connect_ms, static_cast<long>(limit.count()));
        }
    }
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (limits.stall.count() > 0) {
        sink->stall_limit = limits.stall;
        sink->last_progress = Sink::Clock::now();
        set(CURLOPT_XFERINFOFUNCTION, watch_progress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(sink.get()));
        set(CURLOPT_NOPROGRESS, 0L);
    }
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &blob);
    // The network loop keeps one certificate store for all its transfers unless told not to: each
    // request trusts the anchors of its own options.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_WRITEFUNCTION, write_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(sink.get()));
    // A body whose announced length is over the sink's limit is refused before it is received.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink->limit));
    if (!ok) {
        return fail("Le client réseau n’a pas pu être préparé.");
    }
    transfers::start(std::move(handle), [sink, on_done = std::move(on_done)](CURL* done, CURLcode code) {
        Status status;
        if (sink->failure) {
            status.failure = *sink->failure;
        } else if (code == CURLE_FILESIZE_EXCEEDED) {
            status.failure = sink->too_large;
        } else if (code != CURLE_OK) {
            status.failure = transfers::failure_sentence(code);
        } else {
            curl_easy_getinfo(done, CURLINFO_RESPONSE_CODE, &status.code);
        }
        // What follows (parsing, verifying, renaming) is not for the network loop's thread.
        async_runtime::spawn([on_done, status] { on_done(status); });
    });
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The value of the "version:" field of a trusted comment, if it has one.
std::optional<std::string> signed_version(const std::string& trusted_comment) {
    std::istringstream fields(trusted_comment);
    std::string field;
    while (fields >> field) {
        if (field.starts_with("version:")) {
            return field.substr(8);
        }
    }
    return std::nullopt;
}

// The signed comment names the release: an older signed package offered under a newer version
// number by the feed is refused.
std::expected<void, std::string> check_signed_version(const std::string& trusted_comment, const std::string& version) {
    const auto signed_as = signed_version(trusted_comment);
    if (!signed_as) {
        return std::unexpected(std::string("la signature du paquet ne précise pas sa version."));
    }
    if (*signed_as != version) {
        return std::unexpected("le paquet signé est celui de la version " + *signed_as + ", pas de la version " +
                               version + ".");
    }
    return {};
}

// The cause of a file system failure, in words for the user.
std::string cause(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return "droits insuffisants sur le dossier du programme";
    case ENOSPC:
    case EDQUOT: return "plus de place sur le disque";
    case EROFS: return "dossier en lecture seule";
    case ENOENT:
    case ENOTDIR: return "dossier du programme introuvable";
    case EMFILE:
    case ENFILE: return "trop de fichiers ouverts";
    case EIO: return "erreur de lecture ou d’écriture sur le disque";
    case ENOMEM: return "mémoire insuffisante";
    default: return "erreur système " + std::to_string(error);
    }
}

// What a failure to make a file beside the program means for an installation.
InstallObstacle obstacle(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return {InstallObstacle::Kind::refused, cause(error)};
    case ENOENT:
    case ENOTDIR: return {InstallObstacle::Kind::gone, cause(error)};
    default: return {InstallObstacle::Kind::other, cause(error)};
    }
}

// The names that files receiving a package for the target have: ".<name>.kivo-update-" and six
// more characters.
std::string package_file_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".kivo-update-";
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

// A file beside the program file that receives a package, so that installing it is one rename on
// the same file system. It has no name while it fills (O_TMPFILE): however its download ends, the
// process's end included, nothing stays behind. It is linked under a name of its own only to be
// renamed over the program at once. On a file system without unnamed files it is named from the
// start. Either way it is locked (flock) for as long as it is open: a named one that nobody holds
// locked is a leftover of an earlier run (remove_package_leftovers).
class TemporaryFile {
public:
    // Errno when no file can be made in the folder.
    static std::expected<std::shared_ptr<TemporaryFile>, int> create(const std::filesystem::path& target) {
        const auto folder = folder_of(target);
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            return std::shared_ptr<TemporaryFile>(new TemporaryFile(target, std::string(), fd));
        }
        // Without unnamed files here (or with a refusal that the named file meets as well).
        const std::string pattern = (folder / (package_file_prefix(target) + "XXXXXX")).string();
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string path = pattern;
            const int named = ::mkostemp(path.data(), O_CLOEXEC);
            if (named < 0) {
                return std::unexpected(errno);
            }
            // Between the creation and the lock, another run may have taken the file for a
            // leftover and removed it: then the name is no longer this file's.
            struct stat opened {};
            struct stat listed {};
            if (::flock(named, LOCK_EX | LOCK_NB) == 0 && ::fstat(named, &opened) == 0 &&
                ::lstat(path.c_str(), &listed) == 0 && opened.st_ino == listed.st_ino &&
                opened.st_dev == listed.st_dev) {
                return std::shared_ptr<TemporaryFile>(new TemporaryFile(target, std::move(path), named));
            }
            ::close(named);
        }
        return std::unexpected(EEXIST);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { discard(); }

    [[nodiscard]] int fd() const { return m_fd; }

    // Errno of the first failed write.
    [[nodiscard]] std::expected<void, int> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::write(m_fd, bytes.data(), bytes.size());
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return std::unexpected(put < 0 ? errno : EIO);
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return {};
    }

    // Gives the file the target's permissions (0755 for a new target), flushes it to disk and
    // renames it over the target, then flushes the folder so that the rename lasts. The target is
    // either the old or the new file at every moment. Errno on failure; the file is then removed.
    [[nodiscard]] std::expected<void, int> replace() {
        struct stat current {};
        const mode_t mode = ::stat(m_target.c_str(), &current) == 0 ? (current.st_mode & 07777) : 0755;
        if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0) {
            return fail(errno);
        }
        if (m_path.empty()) {
            if (auto named = link_name(); !named) {
                return fail(named.error());
            }
        }
        // Renamed while the file is still open, and so locked.
        if (::rename(m_path.c_str(), m_target.c_str()) != 0) {
            return fail(errno);
        }
        m_kept = true;
        const int closed = ::close(m_fd);
        m_fd = -1;
        const int folder_fd = ::open(folder_of(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd >= 0) {
            (void)::fsync(folder_fd);
            ::close(folder_fd);
        }
        if (closed != 0) {
            return std::unexpected(errno);
        }
        return {};
    }

    // Closes the file and removes its name, unless it became the program. Idempotent.
    void discard() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (!m_kept && !m_path.empty()) {
            ::unlink(m_path.c_str());
            m_path.clear();
        }
    }

private:
    TemporaryFile(std::filesystem::path target, std::string path, int fd)
        : m_target(std::move(target)), m_path(std::move(path)), m_fd(fd) {}

    // Gives the unnamed file a name of its own beside the target. Errno on failure.
    [[nodiscard]] std::expected<void, int> link_name() {
        const std::string own = "/proc/self/fd/" + std::to_string(m_fd);
        const auto prefix = (folder_of(m_target) / package_file_prefix(m_target)).string();
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::array<unsigned char, 3> random{};
            if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
                return std::unexpected(errno != 0 ? errno : EIO);
            }
            char suffix[7];
            std::snprintf(suffix, sizeof suffix, "%02x%02x%02x", random[0], random[1], random[2]);
            std::string path = prefix + suffix;
            if (::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_path = std::move(path);
                return {};
            }
            if (errno != EEXIST) {
                return std::unexpected(errno);
            }
        }
        return std::unexpected(EEXIST);
    }

    std::unexpected<int> fail(int error) {
        discard();
        return std::unexpected(error);
    }

    const std::filesystem::path m_target;
    // Empty while the file has no name.
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};

const std::string REPLACE_FAILURE = "le fichier du programme n’a pas pu être remplacé";

// A package streamed into its temporary file, hashed on the way for the prehashed signature form.
class PackageSink final : public Sink {
public:
    PackageSink(std::shared_ptr<TemporaryFile> file, bool prehashed)
        : Sink(PACKAGE_MAX_BYTES, "le paquet de mise à jour dépasse la taille permise."), file(std::move(file)) {
        if (prehashed) {
            hasher.emplace();
        }
    }

    std::shared_ptr<TemporaryFile> file;
    std::optional<MinisignHasher> hasher;

private:
    bool write(std::string_view data) override {
        if (auto put = file->write_all(data); !put) {
            failure = "le paquet n’a pas pu être enregistré (" + cause(put.error()) + ").";
            return false;
        }
        if (hasher) {
            hasher->update(data);
        }
        return true;
    }
};

// Verifies the signature of the downloaded package: from the hash made while it streamed, or, for
// the legacy form that signs the bytes themselves, from the file mapped into memory (its pages
// belong to the page cache, not to the program's private memory).
std::expected<std::string, std::string> verify_package(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                       PackageSink& package) {
    if (package.hasher) {
        return verify_hashed(key, signature, package.hasher->finish());
    }
    void* mapped = ::mmap(nullptr, package.received, PROT_READ, MAP_SHARED, package.file->fd(), 0);
    if (mapped == MAP_FAILED) {
        return std::unexpected("le paquet téléchargé n’a pas pu être relu (" + cause(errno) + ").");
    }
    auto trusted = verify(key, signature, std::string_view(static_cast<const char*>(mapped), package.received));
    ::munmap(mapped, package.received);
    return trusted;
}

} // namespace

std::string fill_placeholders(std::string address, const std::string& current_version) {
    const std::pair<const char*, std::string> values[] = {
        {"target", "linux"}, {"arch", ARCH}, {"current_version", current_version}};
    for (const auto& [name, value] : values) {
        replace_all(address, std::string("{{") + name + "}}", value);
        // The same placeholder once a URL parser has escaped its braces.
        replace_all(address, std::string("%7B%7B") + name + "%7D%7D", value);
    }
    return address;
}

std::expected<bool, std::string> is_newer(const std::string& release, const std::string& running) {
    auto release_version = context::parse_semantic_version(release);
    if (!release_version) {
        return std::unexpected("la version proposée « " + release + " » est illisible.");
    }
    auto running_version = context::parse_semantic_version(running);
    if (!running_version) {
        return std::unexpected("la version en cours « " + running + " » est illisible.");
    }
    return context::compare_precedence(*release_version, *running_version) == std::strong_ordering::greater;
}

std::filesystem::path install_target(const UpdaterOptions& options) {
    return options.install_target.empty() ? webshell::program_path() : options.install_target;
}

void remove_package_leftovers(const std::filesystem::path& target) {
    const auto folder = folder_of(target);
    const std::string prefix = package_file_prefix(target);
    std::vector<std::string> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6) {
            candidates.push_back(name);
        }
    }
    for (const auto& name : candidates) {
        const auto path = folder / name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        // Locked: a download or an installation of this program, running now.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            (void)::unlink(path.c_str());
        }
        ::close(fd);
    }
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    auto file = TemporaryFile::create(target);
    if (!file) {
        return std::unexpected(REPLACE_FAILURE + " (" + cause(file.error()) + ").");
    }
    if (auto written = (*file)->write_all(bytes); !written) {
        return std::unexpected(REPLACE_FAILURE + " (" + cause(written.error()) + ").");
    }
    if (auto replaced = (*file)->replace(); !replaced) {
        return std::unexpected(REPLACE_FAILURE + " (" + cause(replaced.error()) + ").");
    }
    return {};
}

UpdateRecord::UpdateRecord(UpdaterOptions options, std::string version, std::optional<std::string> notes,
                           std::string package_url, std::string signature)
    : m_options(std::move(options)), m_version(std::move(version)), m_notes(std::move(notes)),
      m_package_url(std::move(package_url)), m_signature(std::move(signature)) {}

std::expected<void, InstallObstacle> UpdateRecord::installable() const {
    const auto target = install_target(m_options);
    if (target.empty()) {
        return std::unexpected(InstallObstacle{InstallObstacle::Kind::gone, "fichier du programme introuvable"});
    }
    auto file = TemporaryFile::create(target);
    if (!file) {
        return std::unexpected(obstacle(file.error()));
    }
    (*file)->discard();
    return {};
}

void UpdateRecord::download_and_install(std::function<void(std::expected<void, std::string>)> on_done) const {
    auto refuse = [&on_done](std::string sentence) {
        async_runtime::spawn([on_done, sentence] { on_done(std::unexpected(sentence)); });
    };
    // The key, the signature and the program's folder are looked at before anything is downloaded.
    auto key = parse_public_key(m_options.public_key);
    if (!key) {
        return refuse(key.error());
    }
    auto signature = parse_signature(m_signature);
    if (!signature) {
        return refuse(signature.error());
    }
    // A package that the signature already shows to be refused is not downloaded: made with
    // another key, its signed comment altered, or signed for another release.
    auto signer = verify_signer(*key, *signature);
    if (!signer) {
        return refuse(signer.error());
    }
    if (auto refused = check_signed_version(*signer, m_version); !refused) {
        return refuse(refused.error());
    }
    const auto target = install_target(m_options);
    if (target.empty()) {
        return refuse("le fichier du programme en cours est introuvable.");
    }
    remove_package_leftovers(target);
    auto file = TemporaryFile::create(target);
    if (!file) {
        return refuse(REPLACE_FAILURE + " (" + cause(file.error()) + ").");
    }
    auto package = std::make_shared<PackageSink>(std::move(*file), signature->prehashed);
    auto installed = [package, key = *key, signature = *signature](Status status) -> std::expected<void, std::string> {
        // Whatever the outcome, the temporary file is gone once it is known (unless it became the
        // program).
        struct Discard {
            TemporaryFile& file;
            ~Discard() { file.discard(); }
        } discard{*package->file};
        if (status.failure) {
            return std::unexpected("le téléchargement a échoué : " + *status.failure);
        }
        if (status.code != 200) {
            return std::unexpected("le serveur a répondu au téléchargement avec le statut " +
                                   std::to_string(status.code) + ".");
        }
        if (package->received == 0) {
            return std::unexpected(std::string("le paquet téléchargé est vide."));
        }
        // The signed comment, and so the release it names, was checked before the download.
        if (auto trusted = verify_package(key, signature, *package); !trusted) {
            return std::unexpected(trusted.error());
        }
        if (auto replaced = package->file->replace(); !replaced) {
            return std::unexpected(REPLACE_FAILURE + " (" + cause(replaced.error()) + ").");
        }
        return {};
    };
    const Limits limits{std::chrono::milliseconds(0), std::max(m_options.download_stall_limit, std::chrono::milliseconds(1))};
    fetch(m_package_url, m_options, limits, package,
          [installed, on_done = std::move(on_done)](Status status) { on_done(installed(std::move(status))); });
}

namespace {

// One check: the feed addresses in turn until one answers.
class FeedCheck : public std::enable_shared_from_this<FeedCheck> {
public:
    FeedCheck(UpdaterOptions options, std::function<void(Updater::CheckResult)> on_done)
        : m_options(std::move(options)), m_on_done(std::move(on_done)) {}

    // Asks the next feed address, or ends with the last error when none is left.
    void next() {
        if (m_index >= m_options.endpoints.size()) {
            m_on_done(std::unexpected(m_last_error));
            return;
        }
        const std::string address = fill_placeholders(m_options.endpoints[m_index++], m_options.current_version);
        auto body = std::make_shared<MemorySink>(FEED_MAX_BYTES);
        const Limits limits{std::max(m_options.timeout, std::chrono::milliseconds(1)), std::chrono::milliseconds(0)};
        fetch(address, m_options, limits, body, [self = shared_from_this(), address, body](Status status) {
            auto judged = self->judge(address, status, body->bytes);
            if (judged) {
                self->m_on_done(std::move(*judged));
                return;
            }
            self->m_last_error = judged.error();
            self->next();
        });
    }

private:
    // The feed's answer: no update, an update, or the error that sends the check to the next address.
    std::expected<std::optional<UpdateRecord>, std::string> judge(const std::string& address, const Status& status,
                                                                  const std::string& body) const {
        if (status.failure) {
            return std::unexpected(*status.failure);
        }
        if (status.code == 204) {
            return std::optional<UpdateRecord>();
        }
        if (status.code != 200) {
            return std::unexpected("le serveur a répondu avec le statut " + std::to_string(status.code) + ".");
        }
        return read_update_feed(m_options, address, body);
    }

    UpdaterOptions m_options;
    std::function<void(Updater::CheckResult)> m_on_done;
    std::size_t m_index = 0;
    std::string m_last_error = "aucune adresse de flux n’est configurée.";
};

} // namespace

std::expected<std::optional<UpdateRecord>, std::string> read_update_feed(const UpdaterOptions& options,
                                                                      const std::string& address,
                                                                      std::string_view body) {
    // Only the top-level keys are read: nested containers are checked, not kept.
    const auto feed = text::parse_strict_json(body, 1);
    const auto text_of = [&feed](std::string_view key) -> const std::string* {
        const auto* value = feed ? feed->member(key) : nullptr;
        return value != nullptr && value->kind == text::JsonValue::Kind::string ? &value->string : nullptr;
    };
    const std::string* feed_version = text_of("version");
    const std::string* feed_url = text_of("url");
    const std::string* feed_signature = text_of("signature");
    if (feed_version == nullptr || feed_url == nullptr || feed_signature == nullptr) {
        return std::unexpected(std::string("la réponse du serveur n’est pas un flux de mises à jour valable."));
    }
    std::string version = *feed_version;
    if (version.starts_with('v')) {
        version.erase(0, 1);
    }
    auto newer = is_newer(version, options.current_version);
    if (!newer) {
        return std::unexpected(newer.error());
    }
    if (!*newer) {
        return std::optional<UpdateRecord>();
    }
    const auto base = url::parse(address);
    const auto package = url::parse(*feed_url, base ? &*base : nullptr);
    if (!package || package->scheme() != "https") {
        return std::unexpected(std::string("l’adresse du paquet de mise à jour n’est pas une adresse https."));
    }
    std::optional<std::string> notes;
    if (const std::string* feed_notes = text_of("notes")) {
        notes = *feed_notes;
    }
    return std::optional<UpdateRecord>(
        UpdateRecord(options, std::move(version), std::move(notes), package->href(), *feed_signature));
}

void Updater::check(std::function<void(CheckResult)> on_done) const {
    auto check = std::make_shared<FeedCheck>(m_options, std::move(on_done));
    if (m_options.endpoints.empty()) {
        // Called on a worker, as every other outcome.
        async_runtime::spawn([check] { check->next(); });
        return;
    }
    check->next();
}

std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
    for (const auto& address : urls) {
        auto parsed = url::parse(address);
        if (!parsed || parsed->scheme() != "https") {
            m_refused = "l’adresse de flux « " + address + " » n’est pas une adresse https.";
            return std::unexpected(*m_refused);
        }
    }
    m_options.endpoints = std::move(urls);
    return {};
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
    if (m_refused) {
        return std::unexpected(*m_refused);
    }
    if (m_options.endpoints.empty()) {
        return std::unexpected(std::string("aucune adresse de flux n’est configurée."));
    }
    if (auto key = parse_public_key(m_options.public_key); !key) {
        return std::unexpected(key.error());
    }
    return Updater(m_options);
}

namespace {

const webshell::Updater* updater_component(const webshell::App& app) {
    for (const auto& component : app.components()) {
        if (const auto* updater = dynamic_cast<const webshell::Updater*>(component.get())) {
            return updater;
        }
    }
    return nullptr;
}

} // namespace

void remove_package_leftovers(const webshell::App& app) {
    if (const auto* updater = updater_component(app)) {
        UpdaterOptions options;
        options.install_target = updater->settings().install_target;
        if (const auto target = install_target(options); !target.empty()) {
            remove_package_leftovers(target);
        }
    }
}

std::expected<UpdaterBuilder, std::string> updater_builder(const webshell::App& app) {
    const auto* updater = updater_component(app);
    if (updater == nullptr) {
        return std::unexpected(std::string("le composant de mise à jour n’est pas installé."));
    }
    const auto& settings = updater->settings();
    UpdaterOptions options;
    options.endpoints = settings.endpoints;
    options.timeout = settings.timeout;
    options.download_stall_limit = settings.download_stall_limit;
    options.public_key = settings.public_key;
    options.current_version = app.version();
    options.trust_anchors_pem = settings.trust_anchors_pem;
    options.install_target = settings.install_target;
    return UpdaterBuilder(std::move(options));
}

} // namespace kivo::update
