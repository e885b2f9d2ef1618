/*
 * Assembles the application context from compiled-in constants: the shell configuration, the
 * component settings JSON, a heap copy of the asset catalogue, the package identity parsed from
 * APP_VERSION, the permission authority and the page API scripts.
 * build_app_context_on_context_thread runs that assembly on a dedicated POSIX thread with an 8 MiB
 * stack and blocks until the thread ends. The result comes back through a job object on the
 * caller's stack. Callers never see an error: a bad constant, a thrown exception or a thread
 * failure prints a message to standard error and aborts the process.
 */
#include "context/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kivo::context {

// The minisign public key file of the key pair that signs the program's updates (comment line and
// key line), in Base64. Its secret half is kept out of the source tree.
const std::string_view UPDATER_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDlEMjE3OTEyQzQ0QzJDQwpSV1RNd2tRc2tSZlNTV3QrYk5nV0ZkTm53UHRmcktmc25MSit6Ri9OaWcySzg3NlIyeG80NzcxYQo=";

namespace {

constexpr std::string_view FRONT_END_FOLDER = "../src";
constexpr std::string_view BUNDLE_ICONS[] = {
    "flavors/vuvedud/icons/32x32.png", "flavors/vuvedud/icons/128x128.png",
    "flavors/vuvedud/icons/128x128@2x.png", "flavors/vuvedud/icons/icon.icns",
    "flavors/vuvedud/icons/icon.ico",
};

constexpr std::string_view PACKAGE_AUTHORS = "KIVO";
constexpr std::string_view PACKAGE_DESCRIPTION = "KIVO Duziza \u2014 application desktop dédiée";
constexpr std::string_view PACKAGE_NAME = "kivo-duziza-desktop";

// The stack that building the context may need.
constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Aborts without unwinding, so no destructors or exception handlers run after the message.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// ordered_json keeps insertion order, which gives the "deep-link" then "updater" key order that
// AppConfig documents. The updater starts with no endpoints.
nlohmann::ordered_json component_settings() {
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    settings["deep-link"]["desktop"]["schemes"] = nlohmann::ordered_json::array({DEEP_LINK_SCHEME});
    settings["updater"]["endpoints"] = nlohmann::ordered_json::array();
    settings["updater"]["pubkey"] = UPDATER_PUBLIC_KEY;
    return settings;
}

// Lives on the caller's stack while the thread runs. pthread_join returns before result is read,
// so the caller sees the thread's write.
struct ContextThreadJob {
    AssetCatalog catalog;
    std::optional<AppContext> result;
};

void* context_thread_entry(void* argument) {
    auto* job = static_cast<ContextThreadJob*>(argument);
    app_context_thread_main(job->catalog, job->result);
    return nullptr;
}

} // namespace

std::vector<std::string> AppContext::deep_link_schemes() const {
    std::vector<std::string> schemes;
    const auto& deep_link = config.component_settings.find("deep-link");
    if (deep_link == config.component_settings.end()) {
        return schemes;
    }
    // value() falls back to an empty object and an empty array, so a missing "desktop" or
    // "schemes" key yields no schemes. Entries that are not strings are skipped.
    for (const auto& scheme : deep_link->value("desktop", nlohmann::ordered_json::object())
                                  .value("schemes", nlohmann::ordered_json::array())) {
        if (scheme.is_string()) {
            schemes.push_back(scheme.get<std::string>());
        }
    }
    return schemes;
}

std::string AppContext::updater_public_key() const {
    const auto& updater = config.component_settings.find("updater");
    if (updater == config.component_settings.end()) {
        return {};
    }
    // Returns an empty string when the updater section or its "pubkey" entry is missing.
    return updater->value("pubkey", std::string());
}

PackageIdentity package_identity() {
    auto version = parse_semantic_version(APP_VERSION);
    if (!version) {
        fail(version.error());
    }
    return {std::string(PRODUCT_NAME), std::move(*version), std::string(PACKAGE_AUTHORS),
            std::string(PACKAGE_DESCRIPTION), std::string(PACKAGE_NAME)};
}

AppContext build_app_context(AssetCatalog catalog) {
    AppConfig config;
    config.product_name = PRODUCT_NAME;
    config.version = APP_VERSION;
    config.identifier = APP_IDENTIFIER;
    config.content_security_policy = LAUNCHER_CSP;
    config.global_page_api = true;
    config.front_end_folder = FRONT_END_FOLDER;
    for (std::string_view icon : BUNDLE_ICONS) {
        config.bundle_icons.emplace_back(icon);
    }
    config.component_settings = component_settings();

    // Copies the catalogue into a const heap box; the by-value parameter itself is then discarded.
    auto assets = std::make_unique<const AssetCatalog>(catalog);

    // NOTE: the default window icon comes from the system layer's icon reader, which is not part
    // of this build yet; until then every window keeps the icon that the shell gives it.
    std::optional<RgbaImage> icon;

    PackageIdentity package = package_identity();
    auto permissions = std::make_unique<const PermissionAuthority>(build_permission_authority());

    AppContext context;
    context.config = std::move(config);
    context.assets = std::move(assets);
    context.default_window_icon = std::move(icon);
    context.package = std::move(package);
    context.permissions = std::move(permissions);
    context.page_api_scripts = compiled_page_api_scripts();
    return context;
}

void app_context_thread_main(AssetCatalog catalog, std::optional<AppContext>& result) {
    try {
        // Exceptions must not leave a thread's start routine, so any std::exception is caught here
        // and turned into an abort.
        result.emplace(build_app_context(catalog));
    } catch (const std::exception& error) {
        // Only memory exhaustion can throw here; the process cannot go on without its context.
        fail(error.what());
    }
}

AppContext build_app_context_on_context_thread(AssetCatalog catalog) {
    ContextThreadJob job{catalog, std::nullopt};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK) != 0 ||
        pthread_create(&thread, &attributes, context_thread_entry, &job) != 0) {
        fail("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attributes);
    // A failed join and an empty result both end the process, so the move below always has a
    // value.
    if (pthread_join(thread, nullptr) != 0 || !job.result) {
        fail("unable to build the compiled configuration");
    }
    return std::move(*job.result);
}

} // namespace kivo::context
