/*
 * Checks an HTTPS update feed and installs a signed replacement of the program file.
 * updater_builder copies the settings of the app's updater component into options, and
 * UpdaterBuilder checks the feed addresses and the public key. Updater::check then asks each feed
 * in turn and returns an UpdateRecord for a newer release. UpdateRecord::download_and_install
 * fetches the package, verifies its signature and signed version, and swaps the file in through a
 * temporary copy in the same folder. Every request goes through fetch, which is limited to https,
 * to the configured trust anchors, and to a size and time budget.
 */
#include "update/updater.hpp"

#include "context/version.hpp"
#include "trust_anchors.hpp"
#include "update/minisign.hpp"
#include "url/url.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

namespace kivo::update {

namespace {

// The package download's own limits: a program file is a few tens of MiB.
constexpr std::size_t FEED_MAX_BYTES = 1 << 20;
// 512 MiB (536,870,912 bytes); write_body stops a package download that grows past this.
constexpr std::size_t PACKAGE_MAX_BYTES = std::size_t(512) << 20;
// 15 minutes (900,000 ms) for the whole package transfer. The feed uses the configured timeout
// instead.
constexpr long PACKAGE_TIMEOUT_MS = 15L * 60 * 1000;
// Caps only the connection phase. fetch takes the smaller of this and the overall timeout, so a
// 5,000 ms feed timeout also limits connecting to 5,000 ms.
constexpr long CONNECT_TIMEOUT_MS = 20L * 1000;

#if defined(__x86_64__)
// The name put into the {{arch}} placeholder of feed addresses, fixed at compile time.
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

bool curl_ready() {
    // A function-local static runs the global init once, even with concurrent first callers. A
    // failure is cached and never retried.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Collects a response of up to limit bytes; too_large records that write_body stopped the
// transfer.
struct Body {
    std::string bytes;
    std::size_t limit = 0;
    bool too_large = false;
};

// curl calls this for each chunk. Returning fewer bytes than given makes curl abort, and too_large
// lets fetch report the size instead of a write error. With the 1 MiB feed limit, a chunk that
// would take the body from 1,048,000 to 1,049,000 bytes is refused whole.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t length = size * count;
    if (body->bytes.size() + length > body->limit) {
        body->too_large = true;
        return 0;
    }
    body->bytes.append(data, length);
    return length;
}

struct Reply {
    long status = 0;
    std::string body;
};

// One GET over https only (redirects included), bounded in time and size.
std::expected<Reply, std::string> fetch(const std::string& address, const UpdaterOptions& options, long timeout_ms,
                                        std::size_t max_bytes) {
    // Both setup failures give the same message.
    if (!curl_ready()) {
        return std::unexpected(std::string("Le client réseau est indisponible."));
    }
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        return std::unexpected(std::string("Le client réseau est indisponible."));
    }
    Body body;
    body.limit = max_bytes;
    // An empty PEM in the options means the built-in anchors are used.
    const std::string_view anchors =
        options.trust_anchors_pem.empty() ? MOZILLA_TRUST_ANCHORS : std::string_view(options.trust_anchors_pem);
    // CURL_BLOB_COPY makes curl keep its own copy of the anchors.
    curl_blob blob{const_cast<char*>(anchors.data()), anchors.size(), CURL_BLOB_COPY};
    const std::string agent = "KIVO-Vuvedud/" + options.current_version;
    // ok turns false at the first option curl refuses. Later set calls then skip curl entirely,
    // and the result is checked once below.
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle.get(), option, value) == CURLE_OK; };
    set(CURLOPT_URL, address.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, CONNECT_TIMEOUT_MS));
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_WRITEFUNCTION, write_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    if (!ok) {
        return std::unexpected(std::string("Le client réseau n’a pas pu être préparé."));
    }
    const CURLcode code = curl_easy_perform(handle.get());
    // This is checked before the curl code, because an oversized body ends with the write error
    // that write_body caused.
    if (body.too_large) {
        return std::unexpected(std::string("La réponse du serveur est trop volumineuse."));
    }
    // Common failures get specific wording; any other code is shown with curl's own description.
    switch (code) {
    case CURLE_OK: break;
    case CURLE_OPERATION_TIMEDOUT:
        return std::unexpected(std::string("le délai d’attente est dépassé."));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
        return std::unexpected(std::string("le transfert a été interrompu avant la fin."));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return std::unexpected(std::string("le certificat du serveur n’est pas reconnu."));
    case CURLE_UNSUPPORTED_PROTOCOL:
        return std::unexpected(std::string("seules les adresses https sont acceptées."));
    default:
        return std::unexpected(std::string("connexion impossible (") + curl_easy_strerror(code) + ").");
    }
    Reply reply;
    // With redirects followed, this is the status of the last response.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(body.bytes);
    return reply;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text. A replacement that itself contains `from` is
    // therefore not replaced again, and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The value of the "version:" field of a trusted comment, if it has one.
std::optional<std::string> signed_version(const std::string& trusted_comment) {
    // Splits on whitespace, and the first token starting with "version:" wins: "timestamp:1
    // file:prog version:2.1.0" gives "2.1.0". The 8 is the length of "version:".
    std::istringstream fields(trusted_comment);
    std::string field;
    while (fields >> field) {
        if (field.starts_with("version:")) {
            return field.substr(8);
        }
    }
    return std::nullopt;
}

// The cause of a file system failure, in words for the user.
std::string cause(int error) {
    // Maps the errno values most likely when writing the program folder; any other value is shown
    // by number.
    switch (error) {
    case EACCES:
    case EPERM: return "droits insuffisants sur le dossier du programme";
    case ENOSPC:
    case EDQUOT: return "plus de place sur le disque";
    case EROFS: return "dossier en lecture seule";
    case ENOENT: return "dossier du programme introuvable";
    default: return "erreur système " + std::to_string(error);
    }
}

std::filesystem::path running_program() {
    std::error_code error;
    // Reads Linux's link to the running executable. An empty path tells download_and_install that
    // the target is unknown.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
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
    // A version that fails to parse is an error, not "not newer". Equal versions compare equal and
    // give false.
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

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    const std::string failure = "le fichier du programme n’a pas pu être remplacé";
    // The temporary file is created in the target's own folder so the final rename stays on one
    // file system. "/opt/app/prog" gets "/opt/app/.prog.kivo-update-" plus six generated
    // characters.
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::string temporary = (folder / ("." + target.filename().string() + ".kivo-update-XXXXXX")).string();
    // mkostemp fills in the XXXXXX in place and creates the file exclusively. O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(failure + " (" + cause(errno) + ").");
    }
    // Each failure after the file exists removes it, so a failed install leaves the old program as
    // it was.
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::unlink(temporary.c_str());
        return std::unexpected(failure + " (" + cause(error) + ").");
    };
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop continues from where it stopped. It
    // retries on EINTR and treats a zero-byte write as EIO so it cannot spin.
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            const int error = put < 0 ? errno : EIO;
            ::close(fd);
            return fail(error);
        }
        written += static_cast<std::size_t>(put);
    }
    struct stat current {};
    // The new file takes the permission bits of the one it replaces, or 0755 when the target does
    // not exist yet.
    const mode_t mode = ::stat(target.c_str(), &current) == 0 ? (current.st_mode & 07777) : 0755;
    // The contents are flushed before the rename, so the rename only publishes data already
    // written to disk.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) {
        return fail(errno);
    }
    // rename replaces the target in one step, so a reader opening the path gets either the old
    // file or the new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    // The rename itself is made durable by flushing the folder.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or flush the folder is ignored, because the new file is already in place.
    if (folder_fd >= 0) {
        (void)::fsync(folder_fd);
        ::close(folder_fd);
    }
    return {};
}

UpdateRecord::UpdateRecord(UpdaterOptions options, std::string version, std::optional<std::string> notes,
                           std::string package_url, std::string signature)
    : m_options(std::move(options)), m_version(std::move(version)), m_notes(std::move(notes)),
      m_package_url(std::move(package_url)), m_signature(std::move(signature)) {}

std::expected<void, std::string> UpdateRecord::download_and_install() const {
    // The key and the signature are read before anything is downloaded.
    auto key = parse_public_key(m_options.public_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    auto signature = parse_signature(m_signature);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // The package gets the long timeout and the 512 MiB limit, not the feed's.
    auto reply = fetch(m_package_url, m_options, PACKAGE_TIMEOUT_MS, PACKAGE_MAX_BYTES);
    if (!reply) {
        return std::unexpected("le téléchargement a échoué : " + reply.error());
    }
    // Any status other than 200, including 204, stops the install.
    if (reply->status != 200) {
        return std::unexpected("le serveur a répondu au téléchargement avec le statut " + std::to_string(reply->status) + ".");
    }
    if (reply->body.empty()) {
        return std::unexpected(std::string("le paquet téléchargé est vide."));
    }
    // On success, verify yields the trusted comment that signed_version reads below.
    auto trusted = verify(*key, *signature, reply->body);
    if (!trusted) {
        return std::unexpected(trusted.error());
    }
    // The signed comment names the release: an older signed package offered under a newer version
    // number by the feed is refused.
    const auto version = signed_version(*trusted);
    if (!version) {
        return std::unexpected(std::string("la signature du paquet ne précise pas sa version."));
    }
    if (*version != m_version) {
        return std::unexpected("le paquet signé est celui de la version " + *version + ", pas de la version " +
                               m_version + ".");
    }
    // An install_target in the options overrides the running program's path.
    const auto target = m_options.install_target.empty() ? running_program() : m_options.install_target;
    if (target.empty()) {
        return std::unexpected(std::string("le fichier du programme en cours est introuvable."));
    }
    return replace_file_atomically(target, reply->body);
}

std::expected<std::optional<UpdateRecord>, std::string> Updater::check() const {
    // This is returned only when every endpoint fails or none is configured. It then holds the
    // failure of the last endpoint tried.
    std::string last_error = "aucune adresse de flux n’est configurée.";
    // Endpoints are tried in order, and a failure moves on to the next. A definite answer (no
    // update, not newer, or a record) ends the check at once.
    for (const auto& endpoint : m_options.endpoints) {
        const std::string address = fill_placeholders(endpoint, m_options.current_version);
        auto reply = fetch(address, m_options, static_cast<long>(m_options.timeout.count()), FEED_MAX_BYTES);
        if (!reply) {
            last_error = reply.error();
            continue;
        }
        // 204 means the feed offers nothing for this target, architecture and version.
        if (reply->status == 204) {
            return std::optional<UpdateRecord>();
        }
        if (reply->status != 200) {
            last_error = "le serveur a répondu avec le statut " + std::to_string(reply->status) + ".";
            continue;
        }
        // The non-throwing overload: malformed JSON yields a discarded value instead of an
        // exception.
        auto feed = nlohmann::json::parse(reply->body, nullptr, false);
        if (feed.is_discarded() || !feed.is_object() || !feed.contains("version") || !feed["version"].is_string() ||
            !feed.contains("url") || !feed["url"].is_string() || !feed.contains("signature") ||
            !feed["signature"].is_string()) {
            last_error = "la réponse du serveur n’est pas un flux de mises à jour valable.";
            continue;
        }
        std::string version = feed["version"].get<std::string>();
        // A leading 'v' is dropped, so "v2.1.0" is compared as "2.1.0" and is later matched as
        // such against the signed version.
        if (version.starts_with('v')) {
            version.erase(0, 1);
        }
        auto newer = is_newer(version, m_options.current_version);
        if (!newer) {
            last_error = newer.error();
            continue;
        }
        if (!*newer) {
            return std::optional<UpdateRecord>();
        }
        const auto base = url::parse(address);
        const auto package = url::parse(feed["url"].get<std::string>(), base ? &*base : nullptr);
        if (!package || package->scheme() != "https") {
            last_error = "l’adresse du paquet de mise à jour n’est pas une adresse https.";
            continue;
        }
        std::optional<std::string> notes;
        // Notes are optional; a missing or non-string value is left out.
        if (feed.contains("notes") && feed["notes"].is_string()) {
            notes = feed["notes"].get<std::string>();
        }
        // The record gets its own copy of the options, so it can install after this Updater is
        // gone.
        return std::optional<UpdateRecord>(UpdateRecord(m_options, std::move(version), std::move(notes),
                                                        package->href(), feed["signature"].get<std::string>()));
    }
    return std::unexpected(last_error);
}

// Every address must parse as an https URL. The first that does not is stored in m_refused for
// build to report, and the previous endpoints are kept.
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
    // A refusal recorded by endpoints makes build fail.
    if (m_refused) {
        return std::unexpected(*m_refused);
    }
    if (m_options.endpoints.empty()) {
        return std::unexpected(std::string("aucune adresse de flux n’est configurée."));
    }
    // The key is parsed here only to reject a bad one early; download_and_install parses it again.
    if (auto key = parse_public_key(m_options.public_key); !key) {
        return std::unexpected(key.error());
    }
    return Updater(m_options);
}

std::expected<UpdaterBuilder, std::string> updater_builder(const webshell::App& app) {
    // The first component that is a webshell::Updater supplies the settings, and the running
    // version comes from the app.
    for (const auto& component : app.components()) {
        if (const auto* updater = dynamic_cast<const webshell::Updater*>(component.get())) {
            const auto& settings = updater->settings();
            UpdaterOptions options;
            options.endpoints = settings.endpoints;
            options.timeout = settings.timeout;
            options.public_key = settings.public_key;
            options.current_version = app.version();
            options.trust_anchors_pem = settings.trust_anchors_pem;
            options.install_target = settings.install_target;
            return UpdaterBuilder(std::move(options));
        }
    }
    return std::unexpected(std::string("le composant de mise à jour n’est pas installé."));
}

} // namespace kivo::update
