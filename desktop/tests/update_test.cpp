/*
 * Tests the self-update path from end to end: minisign key and signature parsing and checking, the
 * feed address and its placeholders, the texts and banners the user sees, atomic replacement of
 * the program file, and the check, download and install cycle against a local HTTPS test server.
 * The UpdateService fixture builds a fake shell whose updater component trusts that server's
 * certificate and targets a program copy in a temporary folder. offer() sets the feed and package
 * routes, and checked() and install_now() turn the asynchronous callbacks into blocking calls
 * through promises. UpdateFlow adds two windows and reads the banner scripts each one receives.
 * Small RAII helpers bend the environment (memory sampling, unwritable folder, tiny tmpfs) and
 * undo it in their destructors.
 */
#include "configuration/app_context.hpp"
#include "network/transfers.hpp"
#include "platform/popups.hpp"
#include "platform/update/banner.hpp"
#include "platform/update/check.hpp"
#include "platform/update/install.hpp"
#include "platform/update/minisign.hpp"
#include "platform/update/pending.hpp"
#include "platform/update/updater.hpp"
#include "platform/window_builder.hpp"
#include "runtime/async_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/silent_resolver.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer; the large-package test reads this flag
// to skip its memory bound there.
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

namespace kivo {
namespace {

using test::MinisignKey;
using test::TempDir;
using test::UpdateTestServer;

// The exact path the test server answers for the feed: feed_address's template with linux, x86_64
// and the current version 0.2.4 filled in. NoUpdate checks that every request arrived at exactly
// this path.
const std::string FEED_PATH = "/api/v1/apps/updates/vuvedud/linux/x86_64/0.2.4/";
// Relative on purpose: NewerVersionInstalls shows that the record resolves it against the server's
// origin.
const std::string PACKAGE_PATH = "/paquets/kivo-vuvedud-0.3.0";
using namespace std::chrono_literals;
// The longest pause without a byte that a package download bears in these tests (a minute in the
// program).
constexpr auto PACKAGE_STALL = 1500ms;
// How late after that pause a stalled download may end: the network loop looks at every transfer
// at least once a second; the rest is room for a loaded machine.
constexpr auto STALL_SLACK = 5s;

// The program's private memory (anonymous resident pages), in KiB.
long anonymous_rss_kib() {
    // Linux-only: reads the process status pseudo-file one line at a time.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("RssAnon:")) {
            // substr(8) drops the 8 characters of "RssAnon:", and stol skips the blanks and stops
            // at the unit, so "RssAnon:    1234 kB" gives 1234.
            return std::stol(line.substr(8));
        }
    }
    // -1 when the file cannot be read or has no such line, so differences between two readings are
    // then meaningless.
    return -1;
}

// The highest private memory seen while it lives, sampled every few milliseconds.
class PeakMemory {
public:
    // Starting from the current reading keeps the peak from ever being below the value at
    // construction. The thread is started in the body, after m_stop and m_peak (declared before
    // m_thread) are already initialised.
    PeakMemory() : m_peak(anonymous_rss_kib()) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                const long now = anonymous_rss_kib();
                long seen = m_peak.load();
                // compare_exchange_weak reloads `seen` when it fails, so the loop ends once the
                // stored peak is at least `now` or `now` has been written; it also absorbs the
                // weak form's spurious failures.
                while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
                }
                // Sampling every 5 ms means a spike shorter than that can be missed, so the result
                // is a lower bound on the true peak.
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // Stops and joins the sampler; destroying a std::thread that is still joinable would call
    // std::terminate.
    ~PeakMemory() { stop(); }
    // Can be called twice: the second call finds the thread already joined and just returns the
    // peak again. Tests call it to read the value before the object goes away.
    long stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_peak;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peak;
    // Declared last, so it is the last member constructed and the first destroyed; the destructor
    // has joined it by then.
    std::thread m_thread;
};

// Makes a folder one that no file can be made in, for as long as it lives: without write
// permission, and immutable too when the tests run as root (who ignores permissions).
class UnwritableFolder {
public:
    // Mode 0555 keeps reading and entering the folder but removes write permission for everyone.
    explicit UnwritableFolder(const std::filesystem::path& folder) : m_folder(folder) {
        std::filesystem::permissions(m_folder, std::filesystem::perms(0555));
        // Root bypasses permission bits, so the immutable attribute is added too. m_immutable
        // records whether setting it succeeded, so the destructor clears only what was set.
        if (::geteuid() == 0) {
            m_immutable = set_immutable(true);
        }
    }
    // The immutable flag is cleared first, because an immutable inode refuses mode changes even to
    // root; the permissions call that follows would otherwise fail.
    ~UnwritableFolder() {
        if (m_immutable) {
            (void)set_immutable(false);
        }
        // Restores a fixed 0755, not whatever mode the folder had before.
        std::filesystem::permissions(m_folder, std::filesystem::perms(0755));
    }
    // Whether making a file there really fails here.
    [[nodiscard]] bool holds() const {
        // The probe name lives in the folder under test; it is removed at once if creating it
        // works.
        const auto probe = m_folder / "essai";
        const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        // Any failure to create the file counts, whatever the errno.
        if (fd < 0) {
            return true;
        }
        ::close(fd);
        ::unlink(probe.c_str());
        // When the probe could be made, it has already been unlinked, so folder listings such as
        // expect_program_unchanged still see one entry.
        return false;
    }

private:
    // Reads the inode flags, toggles only FS_IMMUTABLE_FL and writes them back. Returns false if
    // the folder cannot be opened or either ioctl fails; a failed read skips the write through the
    // && short-circuit.
    bool set_immutable(bool on) {
        const int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    std::filesystem::path m_folder;
    bool m_immutable = false;
};

// A small file system (tmpfs) mounted over a folder for as long as it lives, hiding what the folder
// held. Mounting needs root; `mounted` says whether it happened.
class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, const std::string& options) : m_folder(std::move(folder)) {
        // Mounts only as root. The source name is just a label, and `options` is passed to tmpfs
        // as its data string, e.g. "size=4m,nr_inodes=16".
        mounted = ::geteuid() == 0 && ::mount("kivo-test", m_folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    // MNT_DETACH unmounts lazily, so it succeeds even if files on the small disk are still open;
    // the folder's hidden contents reappear afterwards.
    ~SmallDisk() {
        if (mounted) {
            (void)::umount2(m_folder.c_str(), MNT_DETACH);
        }
    }
    // Copying is deleted so only one object ever unmounts the folder.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Makes empty files until the file system refuses one; answers the errno of that refusal.
    int fill_files() {
        // Creates plein-0, plein-1, and so on; with nr_inodes=16 only a few files fit beside the
        // program. The test later removes plein-0 to free exactly one inode. The loop ends only
        // when open fails.
        for (int i = 0;; ++i) {
            const auto name = m_folder / ("plein-" + std::to_string(i));
            const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) {
                // errno is read immediately after the failing open, before close or anything else
                // can change it.
                return errno;
            }
            ::close(fd);
        }
    }
    // Writes into one file until the file system has no room left; answers the errno of that refusal.
    int fill_space() {
        const auto name = m_folder / "plein";
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            return errno;
        }
        // Writes 4096-byte blocks. A short write returns a positive count and the loop goes on;
        // only a negative return (ENOSPC on a full tmpfs) ends it.
        const std::string block(4096, 'x');
        int error = 0;
        while (error == 0) {
            if (::write(fd, block.data(), block.size()) < 0) {
                error = errno;
            }
        }
        ::close(fd);
        return error;
    }

    bool mounted = false;

private:
    std::filesystem::path m_folder;
};

// One key pair for the whole program: making one runs the minisign tool.
const MinisignKey& key() {
    // A function-local static is built on first use, and its initialisation is thread-safe. key()
    // and other_key() are two different pairs, used to show that one key's signature is refused by
    // the other.
    static const MinisignKey instance;
    return instance;
}
const MinisignKey& other_key() {
    static const MinisignKey instance;
    return instance;
}

// The asynchronous operations, waited for.
update::Updater::CheckResult checked(const update::Updater& updater) {
    // The lambda captures the promise by reference. That is valid only because get() blocks until
    // the callback has run; a second call of the callback would make set_value throw.
    std::promise<update::Updater::CheckResult> answer;
    updater.check([&answer](update::Updater::CheckResult result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
}

// Same promise bridge for download_and_install, whose result is either nothing or the error
// sentence.
std::expected<void, std::string> install_now(const update::UpdateRecord& record) {
    std::promise<std::expected<void, std::string>> answer;
    record.download_and_install([&answer](std::expected<void, std::string> result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
}

// Runs the shell-level check (banners included) and blocks until its completion callback fires;
// interactive and public_server pass straight through.
void check_and_wait(webshell::App& app, bool interactive, std::string_view public_server) {
    std::promise<void> done;
    check_update_with(app, interactive, public_server, [&done] { done.set_value(); });
    done.get_future().wait();
}

// Blocks until the shell-level installation of the pending update reports that it is done,
// whatever its outcome.
void install_and_wait(webshell::App& app) {
    std::promise<void> done;
    install_pending_update(app, [&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(Minisign, VerifiesRealSignatures) {
    TempDir dir;
    // The explicit length 26 keeps the embedded NULs and includes the literal's closing '\0': 1 +
    // 21 + 3 + 1 bytes. The literal is split after "\x7f" because E and F are hex digits that the
    // escape would otherwise swallow.
    const auto file = dir.write("paquet", std::string("\x7f" "ELF nouveau programme\0\1\2", 26));
    const std::string data = TempDir::read(file);
    auto public_key = update::parse_public_key(key().public_base64());
    ASSERT_TRUE(public_key) << public_key.error();
    // The key file itself and its key line are read too.
    EXPECT_TRUE(update::parse_public_key(key().public_file()));

    // legacy=false makes the prehashed form and legacy=true the pure form, as the assertion on
    // `prehashed` checks, so both minisign algorithms are verified.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        const std::string minisig = key().sign(file, "version:0.3.0 fichier:paquet", legacy);
        // parse_signature takes the raw .minisig text and its base64 encoding alike; both must
        // yield the same trusted comment.
        for (const std::string& form : {minisig, test::base64(minisig)}) {
            auto signature = update::parse_signature(form);
            ASSERT_TRUE(signature) << signature.error();
            EXPECT_EQ(signature->prehashed, !legacy);
            // verify returns the trusted comment on success, which callers then compare against
            // the version offered.
            auto trusted = update::verify(*public_key, *signature, data);
            ASSERT_TRUE(trusted) << trusted.error();
            EXPECT_EQ(*trusted, "version:0.3.0 fichier:paquet");
        }
        auto signature = update::parse_signature(minisig);
        ASSERT_TRUE(signature);
        // Altered or shortened data, another key, an altered trusted comment: each said as what it is.
        const std::string mismatch =
            "le paquet téléchargé ne correspond pas à sa signature : il est incomplet ou a été modifié.";
        const std::string other_signer = "la signature de la mise à jour ne correspond pas à la clé de l’application.";
        // Returns "vérifié" or the error text, so a failed EXPECT_EQ prints the actual message
        // instead of a bare boolean.
        auto verified = [&](const update::MinisignPublicKey& with, const update::MinisignSignature& signed_as,
                            std::string_view bytes) {
            auto trusted = update::verify(with, signed_as, bytes);
            return trusted ? "vérifié" : trusted.error();
        };
        // One byte appended and a 10-byte prefix are both reported as a package that does not
        // match its signature.
        EXPECT_EQ(verified(*public_key, *signature, data + "x"), mismatch);
        EXPECT_EQ(verified(*public_key, *signature, data.substr(0, 10)), mismatch);
        auto foreign = update::parse_public_key(other_key().public_base64());
        ASSERT_TRUE(foreign);
        // A different key is reported as a different signer, not as modified data.
        EXPECT_EQ(verified(*foreign, *signature, data), other_signer);
        auto forged = *signature;
        forged.trusted_comment = "version:9.9.9 fichier:paquet";
        // Changing only the trusted comment breaks the global signature over signature plus
        // comment; this is reported as an altered comment.
        EXPECT_EQ(verified(*public_key, forged, data), "le commentaire signé de la mise à jour a été altéré.");
        // The same key id with other key bytes.
        auto impostor = *foreign;
        // Copying the right key id onto other key bytes still gives the other-signer message, so
        // the key id alone is not enough to pass.
        impostor.key_id = public_key->key_id;
        EXPECT_EQ(verified(impostor, *signature, data), other_signer);
        // With both a wrong key and altered data, the key error comes first.
        EXPECT_EQ(verified(impostor, *signature, data + "x"), other_signer);
    }
    // Free text, a minisign-shaped text with too little data, an empty key and a key text with too
    // few bytes are all refused.
    EXPECT_FALSE(update::parse_signature("n’importe quoi"));
    EXPECT_FALSE(update::parse_signature("untrusted comment: x\nRWQ=\ntrusted comment: y\nAA==\n"));
    EXPECT_FALSE(update::parse_public_key(""));
    EXPECT_FALSE(update::parse_public_key("untrusted comment: x\nAAAA\n"));
}

TEST(Minisign, CompiledKeyIsReadable) {
    // Reads the public key built into the application's context, not a test key.
    const auto context = context::build_app_context(context::embedded_asset_catalog());
    auto compiled = update::parse_public_key(context.updater_public_key());
    ASSERT_TRUE(compiled) << compiled.error();
    // Checks the first and last byte of the eight-byte key id of the compiled key.
    EXPECT_EQ(compiled->key_id[0], 0xCC);
    EXPECT_EQ(compiled->key_id[7], 0x49);
}

TEST(UpdateCheck, FeedAddress) {
    // Only the scheme, host and any non-default port are kept. Path, query and fragment are
    // dropped, :443 is removed, and the placeholders stay in braces for fill_placeholders.
    const std::pair<const char*, const char*> cases[] = {
        {"https://kivo.cloud/", "https://kivo.cloud/api/v1/apps/updates/vuvedud/{{target}}/{{arch}}/{{current_version}}/"},
        {"https://kivo.example:443/duziza/app", "https://kivo.example/api/v1/apps/updates/vuvedud/{{target}}/{{arch}}/{{current_version}}/"},
        {"https://kivo.example:8443/x?y#z", "https://kivo.example:8443/api/v1/apps/updates/vuvedud/{{target}}/{{arch}}/{{current_version}}/"},
    };
    for (const auto& [base, feed] : cases) {
        auto address = feed_address(base);
        ASSERT_TRUE(address) << base;
        EXPECT_EQ(*address, feed);
    }
    // Plain http and text that is not a URL give no feed address.
    EXPECT_FALSE(feed_address("http://kivo.example/"));
    EXPECT_FALSE(feed_address("pas une adresse"));
    // The {{target}} placeholder is given in percent-encoded form, and it must be filled as well
    // as the literal {{arch}} and {{current_version}}.
    const std::string filled =
        update::fill_placeholders("https://a/%7B%7Btarget%7D%7D/{{arch}}/{{current_version}}/", "0.2.4");
    // The target becomes linux on this platform, and the version comes from the argument.
    EXPECT_TRUE(filled.starts_with("https://a/linux/")) << filled;
    EXPECT_TRUE(filled.ends_with("/0.2.4/")) << filled;
    EXPECT_EQ(filled.find('{'), std::string::npos) << filled;
    EXPECT_EQ(filled.find("%7B"), std::string::npos) << filled;
}

TEST(UpdateCheck, Texts) {
    // The text with no notes: the version line followed directly by the reassurance line.
    const std::string plain = "Version 0.3.0 disponible (vous utilisez la 0.2.4).\nVos documents et vos réglages sont conservés.";
    EXPECT_EQ(update_found_text("0.3.0", "0.2.4", std::nullopt), plain);
    // Unicode white space, as well as ASCII: no-break space, em space, narrow no-break space.
    for (const char* blank : {" \n\t ", "\u00a0", "\u2003\u00a0\n\u202f"}) {
        SCOPED_TRACE(blank);
        // Notes made only of white space, Unicode spaces included, count as no notes and give the
        // plain text.
        EXPECT_EQ(update_found_text("0.3.0", "0.2.4", std::string(blank)), plain);
    }
    // Notes are trimmed of Unicode spaces and newlines at both ends and placed as the middle line.
    EXPECT_EQ(update_found_text("0.3.0", "0.2.4", std::string("\u00a0Corrections.\u2003")),
              "Version 0.3.0 disponible (vous utilisez la 0.2.4).\nCorrections.\nVos documents et vos réglages sont conservés.");
    EXPECT_EQ(update_found_text("0.3.0", "0.2.4", std::string("\n Corrections.\n")),
              "Version 0.3.0 disponible (vous utilisez la 0.2.4).\nCorrections.\nVos documents et vos réglages sont conservés.");
    // The expected JSON has its keys in alphabetical order, a fixed install route, an escaped
    // newline, and accept set to null when there is no button.
    EXPECT_EQ(banner_json(UpdateBanner{"T", "a\nb", std::nullopt}),
              R"({"accept":null,"route":"/__kivo_update__/install","text":"a\nb","title":"T"})");
    EXPECT_EQ(banner_json(UpdateBanner{"T", "x", std::string("Mettre à jour")}),
              R"({"accept":"Mettre à jour","route":"/__kivo_update__/install","text":"x","title":"T"})");
}

// The replaced file keeps its 0755 mode and content, and the folder still holds a single entry, so
// no temporary file is left beside it.
TEST(Installation, ReplacesAtomicallyOrNotAtAll) {
    TempDir dir;
    const auto target = dir.write("kivo-vuvedud", "ancien");
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    const auto before = std::filesystem::status(target).permissions();
    ASSERT_TRUE(update::replace_file_atomically(target, "nouveau"));
    EXPECT_EQ(TempDir::read(target), "nouveau");
    EXPECT_EQ(std::filesystem::status(target).permissions(), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A missing parent folder gives its own sentence, with the cause in parentheses.
    auto failed = update::replace_file_atomically(dir / "absent" / "kivo-vuvedud", "nouveau");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "le fichier du programme n’a pas pu être remplacé (dossier du programme introuvable).");
    // A folder in place of the program: the rename fails and nothing is left behind.
    std::filesystem::create_directory(dir / "dossier");
    dir.write("dossier/f", "x");
    EXPECT_FALSE(update::replace_file_atomically(dir / "dossier", "nouveau"));
    // Two entries remain, the program and the folder, so the temporary written before the failed
    // rename was removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// The update service with a signed package, the program's component set to trust it, and a copy of
// a program file that an installation replaces.
class UpdateService : public ::testing::Test {
protected:
    // Members are built in declaration order (server, dir, shell), so dir already exists when
    // shell receives its path.
    UpdateService() : shell(dir.path()) {
        old_program = "#!/bin/sh\necho ancienne version\n";
        // The new program is more than 200000 bytes, so cutting at 1000 bytes or at half is a real
        // truncation and the download spans many reads.
        new_program = "#!/bin/sh\necho nouvelle version 0.3.0\n" + std::string(200000, 'x');
        target = dir.write("bin/kivo-vuvedud", old_program);
        // An unusual mode, 0750, so NewerVersionInstalls can check that the installation keeps it.
        std::filesystem::permissions(target, std::filesystem::perms(0750));
        package = server.dir().write("paquet", new_program);

        // The component trusts the test key and the test server's certificate, installs over the
        // copy, and gives up a download after PACKAGE_STALL without progress.
        webshell::UpdaterSettings settings;
        settings.public_key = key().public_base64();
        settings.trust_anchors_pem = server.cert_pem();
        settings.install_target = target.string();
        settings.download_stall_limit = PACKAGE_STALL;
        webshell::Builder builder;
        builder.component(std::make_shared<webshell::Updater>(settings));
        builder.manage(std::make_shared<Pending>());
        // The shell must build with the updater component and the Pending state it manages; every
        // test depends on both.
        EXPECT_TRUE(shell.build(std::move(builder)));
    }

    // An empty route means the default: the signed package file. The feed's url is relative, and
    // the signature is the base64 of the minisig text.
    void offer(const std::string& version, const std::string& signature, nlohmann::json package_route = {}) {
        if (package_route.is_null()) {
            package_route = {{"file", package.string()}};
        }
        server.routes({{FEED_PATH,
                        {{"body", nlohmann::json{{"version", version},
                                                 {"notes", "Corrections diverses."},
                                                 {"url", PACKAGE_PATH},
                                                 {"signature", test::base64(signature)}}
                                      .dump()}}},
                       {PACKAGE_PATH, package_route}});
    }

    // The trusted comment carries "version:0.3.0", which the check compares with the version
    // offered (see the "signed for another version" case).
    std::string good_signature() { return key().sign(package, "version:0.3.0"); }

    // Builds an updater from the shell's settings with the feed from the server's origin. The 25 s
    // default total time-out is shortened by tests that measure a deadline.
    update::Updater updater(std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
        auto builder = update::updater_builder(shell);
        EXPECT_TRUE(builder);
        auto feed = feed_address(server.origin());
        EXPECT_TRUE(feed);
        EXPECT_TRUE(builder->endpoints({*feed}));
        builder->timeout(timeout);
        auto built = builder->build();
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return std::move(*built);
    }

    // Answers nullopt both when there is no update and when the check failed, the latter also
    // recorded as a test failure.
    std::optional<update::UpdateRecord> found() {
        auto answer = checked(updater());
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? std::move(*answer) : std::nullopt;
    }

    // The old content, and exactly one entry in the program's folder, so no download file was left
    // behind.
    void expect_program_unchanged() {
        EXPECT_EQ(TempDir::read(target), old_program);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
    }

    UpdateTestServer server;
    TempDir dir;
    test::FakeShell shell;
    std::string old_program;
    std::string new_program;
    std::filesystem::path target;
    std::filesystem::path package;
};

TEST_F(UpdateService, NoUpdate) {
    // Status 204 means no update.
    server.routes({{FEED_PATH, {{"status", 204}}}});
    EXPECT_FALSE(found());
    // A feed that offers the running version or an older one is no update either.
    offer("0.2.4", good_signature());
    EXPECT_FALSE(found());
    // A pre-release of the running version counts as older than it, so it is no update.
    offer("0.2.4-rc.1", good_signature());
    EXPECT_FALSE(found());
    offer("0.1.9", good_signature());
    EXPECT_FALSE(found());
    // The placeholders were filled in every request.
    for (const auto& path : server.requests()) {
        EXPECT_EQ(path, FEED_PATH);
    }
}

// A newer version gives a record with the notes and an absolute package URL, and installing it
// keeps the 0750 mode.
TEST_F(UpdateService, NewerVersionInstalls) {
    offer("0.3.0", good_signature());
    auto record = found();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version(), "0.3.0");
    EXPECT_EQ(record->current_version(), "0.2.4");
    EXPECT_EQ(record->notes(), std::optional<std::string>("Corrections diverses."));
    EXPECT_EQ(record->package_url(), server.origin() + PACKAGE_PATH);
    auto installed = install_now(*record);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(TempDir::read(target), new_program);
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0750));
    // Nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
}

// A package that the feed already shows to be refused is not downloaded; the user is told the
// same as when the downloaded package is refused.
TEST_F(UpdateService, RefusedPackagesLeaveTheProgramInPlace) {
    // Each case says whether the package is fetched (`downloaded`). Refusals visible from the feed
    // alone (key, altered comment, version) must cost no package request.
    const auto other_file = server.dir().write("autre", "#!/bin/sh\necho autre\n");
    const std::string refused_key = "la signature de la mise à jour ne correspond pas à la clé de l’application.";
    // Served whole, with the length announced: only the signature tells.
    const std::string mismatch = "le paquet téléchargé ne correspond pas à sa signature : il est incomplet ou a été "
                                 "modifié.";
    const auto shortened = server.dir().write("raccourci", new_program.substr(0, new_program.size() / 2));
    std::string changed = new_program;
    // Flips the lowest bit of the middle byte: same length, different content.
    changed[changed.size() / 2] ^= 1;
    const auto altered = server.dir().write("modifie", changed);
    const std::string legacy_signature = key().sign(package, "version:0.3.0", /*legacy=*/true);
    std::string altered_comment = key().sign(package, "version:0.3.0 date:1");
    // Editing the text after signing changes only the trusted comment line, so its global
    // signature no longer matches.
    altered_comment.replace(altered_comment.find("date:1"), 6, "date:2");
    const struct {
        const char* name;
        std::string signature;
        nlohmann::json route;
        bool downloaded;
        std::string error;
    } cases[] = {
        {"signature of other bytes", key().sign(other_file, "version:0.3.0"), {}, true, mismatch},
        {"package truncated", good_signature(), {{"file", shortened.string()}}, true, mismatch},
        {"package altered", good_signature(), {{"file", altered.string()}}, true, mismatch},
        {"package truncated, legacy signature", legacy_signature, {{"file", shortened.string()}}, true, mismatch},
        {"package altered, legacy signature", legacy_signature, {{"file", altered.string()}}, true, mismatch},
        {"signature by another key", other_key().sign(package, "version:0.3.0"), {}, false, refused_key},
        {"signed comment altered", altered_comment, {}, false, "le commentaire signé de la mise à jour a été altéré."},
        {"signed for another version", key().sign(package, "version:0.2.9"), {}, false,
         "le paquet signé est celui de la version 0.2.9, pas de la version 0.3.0."},
        {"signed without a version", key().sign(package, "timestamp:1700000000\tfile:paquet"), {}, false,
         "la signature du paquet ne précise pas sa version."},
        {"unreadable signature", "pas une signature", {}, false, "la signature de la mise à jour est illisible."},
        {"truncated download", good_signature(), {{"file", package.string()}, {"truncate", 1000}}, true,
         "le téléchargement a échoué : le transfert a été interrompu avant la fin."},
        {"package absent", good_signature(), {{"status", 404}}, true,
         "le serveur a répondu au téléchargement avec le statut 404."},
        // Refused from its Content-Length, before its body; the same words as a body that grows
        // over the limit.
        {"announced over the limit", good_signature(), {{"file", package.string()}, {"announce", 600 << 20}}, true,
         "le téléchargement a échoué : le paquet de mise à jour dépasse la taille permise."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer("0.3.0", c.signature, c.route);
        auto record = found();
        ASSERT_TRUE(record);
        // Requests are counted around the installation to tell whether the package was fetched.
        const auto requests_before = server.requests().size();
        auto installed = install_now(*record);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        // Exactly one package request when the refusal needs the bytes, none when the feed alone
        // is enough.
        EXPECT_EQ(server.requests().size() - requests_before, c.downloaded ? 1u : 0u);
        // Every refusal leaves the old program, and nothing beside it.
        expect_program_unchanged();
    }
}

// A download removes first what downloads of earlier runs left beside the program when their
// process ended in the middle; a file that a running download holds locked is not touched. The
// thread that setup starts does the same.
TEST_F(UpdateService, DownloadsRemoveWhatEarlierRunsLeftButNotADownloadUnderWay) {
    // Three files beside the program: an unlocked leftover, one locked as if a download were
    // running, and one with a .txt ending; only the first is expected to go.
    const auto folder = target.parent_path();
    dir.write("bin/.kivo-vuvedud.kivo-update-a1B2c3", std::string(100000, 'x'));
    const auto under_way = dir.write("bin/.kivo-vuvedud.kivo-update-d4E5f6", std::string(100000, 'y'));
    dir.write("bin/.kivo-vuvedud.kivo-update-notes.txt", "mes notes");
    // flock locks belong to this open file description, so the code under test sees the file as
    // held by another user and must leave it in place.
    const int held = ::open(under_way.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Sorted names, matching listing()'s order.
    const std::vector<std::string> kept{".kivo-vuvedud.kivo-update-d4E5f6", ".kivo-vuvedud.kivo-update-notes.txt",
                                        "kivo-vuvedud"};

    update::remove_package_leftovers(shell);
    EXPECT_EQ(listing(), kept);

    // The leftover is made again so that the download's own clean-up, not only
    // remove_package_leftovers, is shown to remove it.
    dir.write("bin/.kivo-vuvedud.kivo-update-a1B2c3", "encore");
    offer("0.3.0", good_signature());
    auto record = found();
    ASSERT_TRUE(record);
    auto installed = install_now(*record);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(TempDir::read(target), new_program);
    // After a successful install, the leftover is gone, the locked file and the notes remain, and
    // no download file is left.
    EXPECT_EQ(listing(), kept);
    ::close(held);
}

TEST_F(UpdateService, FeedFailures) {
    // A feed with a version but without url and signature is refused.
    server.routes({{FEED_PATH, {{"body", "{\"version\": \"0.3.0\"}"}}}});
    auto answer = checked(updater());
    EXPECT_FALSE(answer);

    server.routes({{FEED_PATH, {{"status", 500}}}});
    answer = checked(updater());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "le serveur a répondu avec le statut 500.");

    // A package outside https is refused at once.
    server.routes({{FEED_PATH,
                    {{"body", nlohmann::json{{"version", "0.3.0"}, {"url", "http://127.0.0.1:1/p"}, {"signature", "x"}}
                                  .dump()}}}});
    // A package URL outside https makes the check fail before anything is downloaded.
    EXPECT_FALSE(checked(updater()));

    // A feed that answers too late: the total time-out ends the check.
    server.routes({{FEED_PATH, {{"status", 204}, {"delay", 3}}}});
    const auto began = std::chrono::steady_clock::now();
    answer = checked(updater(std::chrono::milliseconds(700)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "le délai d’attente est dépassé.");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// libcurl's failures are said in sentences of the program's own, in French.
TEST_F(UpdateService, TransferFailuresAreSaidInFrench) {
    // A port where nothing listens.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it, and
    // closing the socket leaves nothing listening there.
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    update::UpdaterOptions options;
    options.endpoints = {"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + FEED_PATH};
    options.public_key = key().public_base64();
    options.current_version = "0.2.4";
    // An updater built straight from options, for a connection that is refused before any TLS
    // takes place.
    auto answer = checked(update::Updater(options));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "le serveur est injoignable.");

    // The server accepts the connection and closes it without a response.
    server.routes({{FEED_PATH, {{"hangup", true}}}});
    answer = checked(updater());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "le serveur a fermé la connexion sans répondre.");

    // No failure that libcurl can report is told in libcurl's own (English) words.
    for (int code = 1; code < CURL_LAST; ++code) {
        SCOPED_TRACE(code);
        const std::string sentence = transfers::failure_sentence(static_cast<CURLcode>(code));
        EXPECT_EQ(sentence.find(curl_easy_strerror(static_cast<CURLcode>(code))), std::string::npos) << sentence;
        EXPECT_TRUE(sentence.ends_with(".")) << sentence;
    }
}

TEST_F(UpdateService, UntrustedServerAndRefusedAddresses) {
    auto builder = update::updater_builder(shell);
    ASSERT_TRUE(builder);
    // A plain-http endpoint is refused, and with no endpoint accepted the build fails too.
    EXPECT_FALSE(builder->endpoints({"http://127.0.0.1:1/feed"}));
    EXPECT_FALSE(builder->build());

    // The compiled trust anchors do not know the test service.
    update::UpdaterOptions options;
    options.endpoints = {server.origin() + FEED_PATH};
    options.public_key = key().public_base64();
    options.current_version = "0.2.4";
    server.routes({{FEED_PATH, {{"status", 204}}}});
    auto answer = checked(update::Updater(options));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "le certificat du serveur n’est pas reconnu.");
}

// A package that stops arriving ends once it made no progress for the stall limit, one that never
// ends at its size limit; a package cut short or that changes size while it is served, and a feed
// that stalls, never ends, or is cut short, are refused at once or by the feed's deadline. A
// refused package leaves neither its file nor a changed program.
TEST_F(UpdateService, BadTransfersAreRefusedWithinTheirDeadline) {
    const auto package_size = std::filesystem::file_size(package);
    const std::string stalled = "le téléchargement a échoué : plus rien n’arrivait du serveur. Vérifiez votre "
                                "connexion Internet, puis recherchez à nouveau la mise à jour.";
    const std::string interrupted = "le téléchargement a échoué : le transfert a été interrompu avant la fin.";
    // Failures that the transfer itself reveals must come within 3 s, far below any stall limit.
    constexpr auto at_once = 3s;
    const struct {
        const char* name;
        nlohmann::json route;
        std::string error;
        std::chrono::milliseconds bound;
    } packages[] = {
        {"stalls after a few bytes", {{"file", package.string()}, {"stall", 1000}}, stalled,
         PACKAGE_STALL + STALL_SLACK},
        {"answers nothing", {{"status", 200}, {"delay", 30}}, stalled, PACKAGE_STALL + STALL_SLACK},
        // Only its size ends it: 512 MiB through the loopback and into the file.
        {"never ends", {{"endless", true}},
         "le téléchargement a échoué : le paquet de mise à jour dépasse la taille permise.", 60s},
        {"cut short", {{"file", package.string()}, {"truncate", 1000}}, interrupted, at_once},
        // Its announced length is what is taken: the first half, which the signature refuses.
        {"grew while served", {{"file", package.string()}, {"announce", package_size / 2}},
         "le paquet téléchargé ne correspond pas à sa signature : il est incomplet ou a été modifié.", at_once},
        {"shrank while served", {{"file", package.string()}, {"announce", package_size * 2}}, interrupted,
         at_once},
    };
    for (const auto& c : packages) {
        SCOPED_TRACE(c.name);
        offer("0.3.0", good_signature(), c.route);
        auto record = found();
        ASSERT_TRUE(record);
        const auto began = std::chrono::steady_clock::now();
        auto installed = install_now(*record);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_LT(took, c.bound);
        // A stall must not be declared early: it takes at least the stall limit.
        if (c.error == stalled) {
            EXPECT_GE(took, PACKAGE_STALL);
        }
        // RecordProperty writes the measured time into the test report, next to the pass or fail.
        RecordProperty(std::string("refused_after_ms: ") + c.name,
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // After each refusal the program is unchanged, and nothing is left beside it.
        expect_program_unchanged();
    }

    const std::string feed =
        nlohmann::json{{"version", "0.3.0"}, {"url", PACKAGE_PATH}, {"signature", test::base64(good_signature())}}
            .dump();
    const struct {
        const char* name;
        nlohmann::json route;
        std::string error;
    } feeds[] = {
        {"stalls after a few bytes", {{"body", feed}, {"stall", 10}}, "le délai d’attente est dépassé."},
        {"never ends", {{"endless", true}}, "la réponse du serveur est trop volumineuse."},
        {"cut short", {{"body", feed}, {"truncate", 10}}, "le transfert a été interrompu avant la fin."},
        {"grew while served", {{"body", feed}, {"announce", 10}},
         "la réponse du serveur n’est pas un flux de mises à jour valable."},
    };
    constexpr auto feed_deadline = 1500ms;
    for (const auto& c : feeds) {
        SCOPED_TRACE(c.name);
        server.routes({{FEED_PATH, c.route}});
        const auto began = std::chrono::steady_clock::now();
        auto answer = checked(updater(feed_deadline));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        // One extra second beyond the deadline allows for scheduling on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - began, feed_deadline + 1s);
    }
}

// A package that keeps arriving, however slowly, is never cut short: sent in small pieces with
// pauses well below the limit on a link without progress, it takes longer than a feed's whole
// deadline and is still installed.
TEST_F(UpdateService, ASlowButSteadyPackageArrives) {
    // The size/16 + 1 byte pieces (16 of them) cover the whole file. Each 0.3 s pause stays well
    // under the 1.5 s stall limit, while the pauses add up to 4.8 s.
    const auto pieces = 16;
    const auto pause = 0.3;
    offer("0.3.0", good_signature(),
          {{"file", package.string()}, {"drip", {new_program.size() / pieces + 1, pause}}});
    auto record = found();
    ASSERT_TRUE(record);
    const auto began = std::chrono::steady_clock::now();
    auto installed = install_now(*record);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(TempDir::read(target), new_program);
    // The install must have taken longer than the pauses, about 4.8 s, which proves the drip
    // really applied and still succeeded.
    EXPECT_GT(took, std::chrono::duration<double>(pieces * pause));
    RecordProperty("slow_package_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A feed or a package whose host name never gets an answer from the resolver is given up by its
// own deadline, and holds no other transfer: healthy checks started after that deadline, spread
// over every network loop, answer at once instead of waiting for the resolver to give up.
TEST_F(UpdateService, AnUnansweredNameLookupHoldsOnlyItsOwnTransfer) {
    KIVO_RUN_UNDER_SILENT_RESOLVER();
    using Clock = std::chrono::steady_clock;
    constexpr auto deadline = test::UNANSWERED_DEADLINE;
    constexpr auto slack = test::UNANSWERED_SLACK;
    constexpr auto healthy_bound = 6s;
    // At compile time: the unanswered lookups plus two healthy bounds must end before the silent
    // resolver's own time-out, so what is measured here are the program's deadlines.
    static_assert(deadline + healthy_bound * 2 < test::SILENT_RESOLVER_TIMEOUT);
    server.routes({{FEED_PATH, {{"status", 204}}}});
    const std::string nowhere = std::string("https://") + test::UNANSWERED_HOST;

    update::UpdaterOptions options;
    options.endpoints = {nowhere + FEED_PATH};
    options.timeout = deadline;
    options.download_stall_limit = deadline;
    options.public_key = key().public_base64();
    options.current_version = "0.2.4";
    options.install_target = target;
    // A record built directly with a package URL on the unanswered host, so the download's lookup
    // also never gets an answer.
    const update::UpdateRecord record(options, "0.3.0", std::nullopt, nowhere + PACKAGE_PATH, good_signature());

    const auto began = Clock::now();
    std::promise<std::pair<Clock::time_point, update::Updater::CheckResult>> checked_nowhere;
    update::Updater(options).check([&](update::Updater::CheckResult result) {
        checked_nowhere.set_value({Clock::now(), std::move(result)});
    });
    std::promise<std::pair<Clock::time_point, std::expected<void, std::string>>> downloaded_nowhere;
    record.download_and_install([&](std::expected<void, std::string> result) {
        downloaded_nowhere.set_value({Clock::now(), std::move(result)});
    });
    // The healthy checks start only after the stuck transfers' deadline plus 300 ms.
    std::this_thread::sleep_until(began + deadline + 300ms);

    // Transfers are dealt to the loops in turn, one loop per core: twice as many reach each of them.
    const std::size_t count = 2 * std::max(2u, std::thread::hardware_concurrency());
    const auto healthy = updater();
    std::vector<std::promise<Clock::time_point>> answered(count);
    const auto healthy_began = Clock::now();
    for (auto& done : answered) {
        // Each healthy check must answer "no update" (status 204), not an error.
        healthy.check([&done](update::Updater::CheckResult result) {
            EXPECT_TRUE(result && !*result) << (result ? "an update" : result.error());
            done.set_value(Clock::now());
        });
    }
    Clock::duration slowest{};
    for (auto& done : answered) {
        slowest = std::max(slowest, done.get_future().get() - healthy_began);
    }
    EXPECT_LT(slowest, healthy_bound);

    auto [checked_at, check] = checked_nowhere.get_future().get();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "le délai d’attente est dépassé.");
    // Both stuck transfers end within their deadline plus slack, whatever the resolver does.
    EXPECT_LT(checked_at - began, deadline + slack);
    auto [downloaded_at, download] = downloaded_nowhere.get_future().get();
    EXPECT_FALSE(download);
    EXPECT_LT(downloaded_at - began, deadline + slack);
    expect_program_unchanged();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::cout << "unanswered lookup: feed check ended after " << duration_cast<milliseconds>(checked_at - began).count()
              << " ms, package download after " << duration_cast<milliseconds>(downloaded_at - began).count()
              << " ms (deadline " << milliseconds(deadline).count() << " ms); slowest of " << count
              << " healthy checks started after them: " << duration_cast<milliseconds>(slowest).count() << " ms\n";
}

// A package streams through a file beside the program: the program's private memory stays far
// below the package's size, whether the package is installed or refused, in either signature form.
TEST_F(UpdateService, LargePackagesPassThroughAFileNotThroughMemory) {
    // The package is 300 MiB, about six times the 48 MiB growth allowed.
    constexpr std::size_t MIB = 1 << 20;
    constexpr std::size_t PACKAGE_MIB = 300;
    const auto large = server.dir() / "grand-paquet";
    {
        std::ofstream out(large, std::ios::binary);
        std::string block(MIB, '\0');
        // Each 4 KiB page starts with its MiB index and its page index, so blocks that are swapped
        // or misplaced would change the file, and cmp catches it.
        for (std::size_t i = 0; i < PACKAGE_MIB; ++i) {
            for (std::size_t at = 0; at < block.size(); at += 4096) {
                block[at] = static_cast<char>(i);
                block[at + 1] = static_cast<char>(at >> 12);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    update::UpdaterOptions options;
    options.endpoints = {server.origin() + FEED_PATH};
    options.public_key = key().public_base64();
    options.current_version = "0.2.4";
    // Explicit trust anchors, because these options bypass the shell's settings.
    options.trust_anchors_pem = server.cert_pem();
    options.install_target = target.string();

    const struct {
        const char* name;
        std::string signature;
        bool installs;
    } cases[] = {
        {"signed by another key", other_key().sign(large, "version:0.3.0"), false},
        {"signed", key().sign(large, "version:0.3.0"), true},
        {"signed in the legacy form", key().sign(large, "version:0.3.0", /*legacy=*/true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old program is restored before each case, so a refusal can be told from an earlier
        // install.
        dir.write("bin/kivo-vuvedud", old_program);
        server.routes({{FEED_PATH,
                        {{"body", nlohmann::json{{"version", "0.3.0"},
                                                 {"url", PACKAGE_PATH},
                                                 {"signature", test::base64(c.signature)}}
                                      .dump()}}},
                       {PACKAGE_PATH, {{"file", large.string()}}}});
        auto answer = checked(update::Updater(options));
        // A check that succeeded and found an update.
        ASSERT_TRUE(answer && answer->has_value());

        // The baseline is read before sampling starts; the growth is the peak minus this value.
        const long before = anonymous_rss_kib();
        PeakMemory peak;
        const auto outcome = install_now(**answer);
        const long highest = peak.stop();
        EXPECT_EQ(outcome.has_value(), c.installs) << (outcome ? "" : outcome.error());
        // AddressSanitizer keeps freed blocks in its quarantine (256 MiB), so there the figure says
        // nothing about the program.
        if (!UNDER_ADDRESS_SANITIZER) {
            // 48 * 1024 KiB is 48 MiB of private memory, against 300 MiB of package.
            EXPECT_LT(highest - before, 48 * 1024)
                << "private memory from " << before << " KiB to " << highest << " KiB";
        }
        RecordProperty(std::string("private_memory_growth_kib: ") + c.name, std::to_string(highest - before));
        // Whether installed or refused, only the program remains in its folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
        if (c.installs) {
            EXPECT_EQ(std::filesystem::file_size(target), PACKAGE_MIB * MIB);
            // cmp -s compares the installed file with the served one byte for byte, without
            // printing anything.
            EXPECT_NO_THROW(test::run_command("cmp -s '" + large.string() + "' '" + target.string() + "'"));
        } else {
            EXPECT_EQ(test::TempDir::read(target), old_program);
        }
    }
}

// The check and the installation as the user meets them: banners in the focused page.
class UpdateFlow : public UpdateService {
protected:
    UpdateFlow() {
        // Windows are made on the main thread, "settings" first and then "main", with the focus on
        // "main"; the launcher is the other visible window.
        shell.on_main([&] {
            for (const char* label : {"settings", "main"}) {
                webshell::WindowOptions options;
                options.label = label;
                options.url = "https://kivo.example/";
                EXPECT_TRUE(shell.create_window(options));
            }
            EXPECT_TRUE(shell.window("main")->set_focus());
        });
        main = shell.fake_window("main");
        launcher = shell.fake_window("settings");
    }

    // Waits for the check to finish, then drains the shell before the windows' scripts are read.
    void check(bool interactive) {
        check_and_wait(shell, interactive, server.origin());
        shell.drain();
    }

    std::string banner(const std::string& title, const std::string& text,
                       std::optional<std::string> accept = std::nullopt) {
        return banner_script(UpdateBanner{title, text, std::move(accept)});
    }

    // Reads the pending update under the state's own mutex, as the code that fills and clears it
    // shares that state.
    bool pending() {
        auto state = shell.state<Pending>();
        std::lock_guard lock(state->mutex);
        return state->update.has_value();
    }

    std::shared_ptr<test::FakeWindow> main;
    std::shared_ptr<test::FakeWindow> launcher;
};

TEST_F(UpdateFlow, AutomaticCheckIsSilentUnlessItFinds) {
    // An automatic check shows nothing for "no update" or a server error; only a found update
    // gives one banner, with a button, and a pending update.
    server.routes({{FEED_PATH, {{"status", 204}}}});
    check(false);
    server.routes({{FEED_PATH, {{"status", 500}}}});
    check(false);
    EXPECT_TRUE(main->scripts().empty());
    EXPECT_TRUE(launcher->scripts().empty());

    offer("0.3.0", good_signature());
    check(false);
    ASSERT_EQ(main->scripts().size(), 1u);
    EXPECT_EQ(main->scripts()[0],
              banner("Mise à jour de KIVO Vuvedud",
                     "Version 0.3.0 disponible (vous utilisez la 0.2.4).\nCorrections diverses.\nVos documents et vos "
                     "réglages sont conservés.",
                     "Mettre à jour"));
    EXPECT_TRUE(pending());
}

// An interactive check reports every outcome, always in the focused window.
TEST_F(UpdateFlow, InteractiveCheckReportsEveryOutcome) {
    server.routes({{FEED_PATH, {{"status", 204}}}});
    check(true);
    ASSERT_EQ(main->scripts().size(), 1u);
    EXPECT_EQ(main->scripts().back(), banner("KIVO Vuvedud", "KIVO Vuvedud est à jour."));

    server.routes({{FEED_PATH, {{"status", 500}}}});
    check(true);
    EXPECT_EQ(main->scripts().back(), banner("KIVO Vuvedud", "Le serveur des mises à jour ne répond pas : le serveur a "
                                                             "répondu avec le statut 500."));

    // No public server and no active server.
    check_and_wait(shell, true, " ");
    shell.drain();
    EXPECT_EQ(main->scripts().back(),
              banner("KIVO Vuvedud", "Aucun serveur de mises à jour n'est connu de cette application. Connectez-vous à "
                                     "un serveur KIVO en https (menu de l'application), puis recommencez."));
    check_and_wait(shell, true, "http://127.0.0.1:1/");
    shell.drain();
    // The http address also gives a banner, the fourth; none reaches the unfocused launcher.
    EXPECT_EQ(main->scripts().size(), 4u);
    EXPECT_TRUE(launcher->scripts().empty());
}

TEST_F(UpdateFlow, ActiveServerGivesTheFeedWhenThereIsNoPublicServer) {
    // With no public server, the active server from the settings gives the feed.
    Settings settings;
    settings.active = server.origin() + "/";
    shell.manage(std::make_shared<AppState>(dir / "data", settings));
    server.routes({{FEED_PATH, {{"status", 204}}}});
    check_and_wait(shell, true, "");
    shell.drain();
    ASSERT_EQ(main->scripts().size(), 1u);
    EXPECT_EQ(main->scripts().back(), banner("KIVO Vuvedud", "KIVO Vuvedud est à jour."));
}

TEST_F(UpdateFlow, WithoutFocusTheFirstVisibleWindowElseNothing) {
    // With "main" hidden, the banner goes to the first visible window, the launcher.
    shell.on_main([&] { EXPECT_TRUE(main->hide()); });
    server.routes({{FEED_PATH, {{"status", 204}}}});
    check(true);
    EXPECT_EQ(launcher->scripts().size(), 1u);

    shell.on_main([&] { EXPECT_TRUE(launcher->hide()); });
    offer("0.3.0", good_signature());
    check(false);
    // With both windows hidden, nothing is shown anywhere, yet the update stays pending.
    EXPECT_TRUE(main->scripts().empty());
    EXPECT_EQ(launcher->scripts().size(), 1u);
    EXPECT_TRUE(pending());
}

TEST_F(UpdateFlow, AcceptedUpdateInstallsOnceAndRestarts) {
    offer("0.3.0", good_signature());
    check(false);
    ASSERT_TRUE(pending());
    // Accepting clears the pending update, shows a progress banner, replaces the program and
    // restarts.
    install_and_wait(shell);
    shell.drain();
    EXPECT_FALSE(pending());
    EXPECT_EQ(main->scripts().back(),
              banner("Mise à jour de KIVO Vuvedud",
                     "Téléchargement et vérification en cours… L'application redémarrera toute seule."));
    EXPECT_EQ(TempDir::read(target), new_program);
    EXPECT_TRUE(shell.restarted());

    // A second acceptance finds nothing and says nothing.
    const auto shown = main->scripts().size();
    // The second acceptance finds nothing pending and adds no script.
    install_and_wait(shell);
    shell.drain();
    EXPECT_EQ(main->scripts().size(), shown);
}

TEST_F(UpdateFlow, FailedInstallationSaysSoAndForgetsTheUpdate) {
    // A package signed by the other key: the install fails, nothing restarts, the pending update
    // is forgotten and the error is shown.
    offer("0.3.0", other_key().sign(package, "version:0.3.0"));
    check(false);
    install_and_wait(shell);
    shell.drain();
    EXPECT_FALSE(shell.restarted());
    EXPECT_FALSE(pending());
    EXPECT_EQ(main->scripts().back(),
              banner("KIVO Vuvedud",
                     "La mise à jour n'a pas pu être installée : la signature de la mise à jour ne correspond pas à la "
                     "clé de l’application.\nL'application actuelle reste en place."));
    expect_program_unchanged();
}

TEST_F(UpdateFlow, SpawnedInstallationRunsOnTheRuntime) {
    offer("0.3.0", good_signature());
    check(false);
    // Started on the main thread. The loop below polls up to 400 × 25 ms (10 s), draining each
    // time, until the restart is seen.
    shell.on_main([&] { spawn_update_install(shell); });
    for (int i = 0; i < 400 && !shell.restarted(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        shell.drain();
    }
    EXPECT_TRUE(shell.restarted());
    EXPECT_EQ(TempDir::read(target), new_program);
}

// Waiting update checks hold no worker of the async runtime: a popup asked for while more checks
// than there are workers wait on a slow feed opens at once.
TEST_F(UpdateFlow, SlowChecksLeaveTheRuntimeFree) {
    shell.manage(std::make_shared<AppState>(dir / "data", Settings{}));
    constexpr auto feed_delay = 3s;
    server.routes({{FEED_PATH, {{"status", 204}, {"delay", 3}}}});
    // At least as many waiting checks as there are runtime workers, and never fewer than 8.
    const std::size_t checks = std::max<std::size_t>(8, async_runtime::worker_count());
    std::vector<std::promise<void>> done(checks);
    for (auto& each : done) {
        check_update_with(shell, true, server.origin(), [&each] { each.set_value(); });
    }
    // Let the checks reach the feed.
    std::this_thread::sleep_for(200ms);

    const auto began = std::chrono::steady_clock::now();
    auto page = url::parse("https://kivo.example/document");
    ASSERT_TRUE(page);
    spawn_popup_window(PolicyContext{&shell, page->origin()}, *page);
    // Waits at most twice the feed's delay. The popup must appear within 500 ms, long before any
    // check could have freed a worker.
    while (shell.on_main([&] { return shell.window("popup-1") == nullptr; }) &&
           std::chrono::steady_clock::now() - began < 2 * feed_delay) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(shell.on_main([&] { return shell.window("popup-1"); }), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);

    for (auto& each : done) {
        // Each check still finishes once the feed answers after its 3 s delay.
        EXPECT_EQ(each.get_future().wait_for(10s), std::future_status::ready);
    }
    shell.drain();
    EXPECT_EQ(main->scripts().back(), banner("KIVO Vuvedud", "KIVO Vuvedud est à jour."));
}

// A copy installed where the user cannot write says so as soon as it finds an update, offers no
// installation and downloads nothing; an installation accepted earlier stops before the download.
TEST_F(UpdateFlow, ACopyThatCannotReplaceItselfSaysSoBeforeDownloading) {
    offer("0.3.0", good_signature());
    {
        // While the folder refuses writes, the check offers no installation and sets nothing
        // pending. Where even that cannot make a file fail, the test is skipped.
        UnwritableFolder locked(target.parent_path());
        if (!locked.holds()) {
            GTEST_SKIP() << "this file system lets the tests write into any folder";
        }
        check(false);
    }
    ASSERT_EQ(main->scripts().size(), 1u);
    EXPECT_EQ(main->scripts().back(),
              banner("Mise à jour de KIVO Vuvedud",
                     "Version 0.3.0 disponible (vous utilisez la 0.2.4).\nCorrections diverses.\nCette copie de KIVO "
                     "Vuvedud ne peut pas se mettre à jour elle-même, car son dossier n’est pas modifiable par votre "
                     "compte. La mise à jour sera installée par le gestionnaire de paquets du système."));
    EXPECT_FALSE(pending());

    // A check with the folder writable again leaves an update pending.
    check(false);
    ASSERT_TRUE(pending());
    {
        // The folder is locked again before accepting, so the installation stops on the folder and
        // fetches no package.
        UnwritableFolder locked(target.parent_path());
        install_and_wait(shell);
        shell.drain();
    }
    EXPECT_EQ(main->scripts().back(),
              banner("KIVO Vuvedud", "La mise à jour n'a pas pu être installée : le fichier du programme n’a pas pu "
                                     "être remplacé (droits insuffisants sur le dossier du programme).\nL'application "
                                     "actuelle reste en place."));
    EXPECT_FALSE(shell.restarted());
    expect_program_unchanged();
    // Only feed requests reached the server: no package was ever downloaded.
    for (const auto& path : server.requests()) {
        EXPECT_EQ(path, FEED_PATH);
    }
}

// Only a folder that refuses the user is called not modifiable. A program folder on a full disk
// offers the installation all the same, which succeeds once room is made; a disk whose blocks are
// full says so when the package is saved; a folder moved away since the start says so and offers
// nothing.
TEST_F(UpdateFlow, AFolderThatFailsForAnotherReasonIsSaidAsItIs) {
    const auto folder = target.parent_path();
    const std::string release = "Version 0.3.0 disponible (vous utilisez la 0.2.4).\nCorrections diverses.\n";
    offer("0.3.0", good_signature());
    {
        // tmpfs with 16 inodes over the program's folder. A skip here also ends the test, so later
        // mounts can assume root.
        SmallDisk disk(folder, "size=4m,nr_inodes=16");
        if (!disk.mounted) {
            GTEST_SKIP() << "mounting a small file system needs root";
        }
        // The mount hides the old copy, so the program is written again on the small disk.
        dir.write("bin/kivo-vuvedud", old_program);
        // Once the inodes are used up, the check still offers the installation, with the cause (no
        // room) in its text.
        ASSERT_EQ(disk.fill_files(), ENOSPC);
        check(false);
        EXPECT_EQ(main->scripts().back(),
                  banner("Mise à jour de KIVO Vuvedud",
                         release + "Pour l’instant, le fichier du programme ne peut pas être remplacé (plus de place "
                                   "sur le disque). Corrigez ce problème, puis choisissez « Mettre à jour ». Vos "
                                   "documents et vos réglages sont conservés.",
                         "Mettre à jour"));
        ASSERT_TRUE(pending());
        // Room made: the installation offered goes through.
        std::filesystem::remove(folder / "plein-0");
        install_and_wait(shell);
        shell.drain();
        EXPECT_TRUE(shell.restarted());
        EXPECT_EQ(TempDir::read(target), new_program);
    }
    {
        // 128 KiB of blocks, filled with data: room for files but not for the package's bytes.
        SmallDisk disk(folder, "size=128k");
        ASSERT_TRUE(disk.mounted);
        dir.write("bin/kivo-vuvedud", old_program);
        ASSERT_EQ(disk.fill_space(), ENOSPC);
        check(false);
        ASSERT_TRUE(pending());
        install_and_wait(shell);
        shell.drain();
        // Saving the package fails for lack of room; the old program is untouched and nothing
        // restarts.
        EXPECT_EQ(main->scripts().back(),
                  banner("KIVO Vuvedud", "La mise à jour n'a pas pu être installée : le téléchargement a échoué : le "
                                         "paquet n’a pas pu être enregistré (plus de place sur le disque).\n"
                                         "L'application actuelle reste en place."));
        EXPECT_EQ(TempDir::read(target), old_program);
    }
    // The folder moved away since start: the check says so and offers nothing.
    std::filesystem::rename(folder, dir / "ailleurs");
    check(false);
    EXPECT_EQ(main->scripts().back(),
              banner("Mise à jour de KIVO Vuvedud",
                     release + "Cette copie de KIVO Vuvedud ne peut pas se mettre à jour pour l’instant, car son "
                               "dossier a été déplacé ou supprimé depuis son démarrage. Relancez-la, puis recherchez "
                               "à nouveau la mise à jour."));
    EXPECT_FALSE(pending());
}

// A process out of file descriptors cannot make the package's file, which is said as such and is
// no refusal by the folder.
TEST_F(UpdateService, OutOfFileDescriptorsIsNoRefusalByTheFolder) {
    offer("0.3.0", good_signature());
    auto record = found();
    ASSERT_TRUE(record);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> held;
    rlimit low = saved;
    // Soft limit 64; /dev/null is then opened until open fails, leaving no descriptor free when
    // installable() runs.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        held.push_back(fd);
    }
    auto installable = record->installable();
    // Descriptors and limit are restored before any assertion, so a failing ASSERT cannot leave
    // the process at 64 files.
    for (int fd : held) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(installable);
    // Being out of descriptors is a kind `other` obstacle with its own cause, not a refusal by the
    // folder.
    EXPECT_EQ(installable.error().kind, update::InstallObstacle::Kind::other);
    EXPECT_EQ(installable.error().cause, "trop de fichiers ouverts");
}

} // namespace
} // namespace kivo
