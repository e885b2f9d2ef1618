/*
 * Turns the compiled configuration text into the shell's AppContext, and builds that context on a
 * dedicated thread with an 8 MiB stack. parse_app_config checks each required field through
 * member, which walks slash-separated object keys and checks the final value's type. It returns
 * either the configuration with the package identity or an error sentence. build_app_context
 * aborts on that sentence; otherwise it boxes a copy of the catalogue and the permission authority
 * and adds the window icon and the page API scripts. build_app_context_on_context_thread hands a
 * job held on its own stack to the thread and reads the result only after joining it.
 */
#include "configuration/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kivo::context {

namespace {

// The stack that building the context may need.
constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Writes the message and a newline to standard error, then aborts without unwinding, so no
// destructor or exception handler runs; callers rely on it never returning.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

using Json = nlohmann::ordered_json;

// Wraps the failing path in the error sentence exactly as it appears in parse_app_config's table,
// so a nested field is reported by its full path, such as "package/name".
std::string invalid_field(std::string_view path) {
    return "Configuration compil\u00e9e invalide\u00a0: le champ \u00ab\u00a0" + std::string(path) +
           "\u00a0\u00bb manque ou n\u2019a pas le bon type.";
}

// The member at a path of object keys ("package/name"), when it exists and has the expected type.
const Json* member(const Json& root, std::string_view path, Json::value_t type) {
    // Walks one key per turn: for "package/name" the first turn looks up "package" and leaves
    // "name", and the second looks up "name" and leaves the empty path. A path with no slash is a
    // single lookup.
    const Json* at = &root;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string key(path.substr(0, slash));
        // A middle value that is a string or an array cannot hold keys, so the path fails there
        // rather than calling find on it.
        if (!at->is_object()) {
            return nullptr;
        }
        const auto found = at->find(key);
        if (found == at->end()) {
            return nullptr;
        }
        at = &*found;
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    // Types compare exactly, so a field that is present but of the wrong kind reads as missing and
    // gives the same error.
    return at->type() == type ? at : nullptr;
}

// Lives on the caller's stack for the thread's whole run: the thread writes result, and the caller
// reads it only after pthread_join.
struct ContextThreadJob {
    AssetCatalog catalog;
    std::optional<AppContext> result;
};

// Has the void*(void*) shape that pthread_create needs; the argument is the address of a
// ContextThreadJob.
void* context_thread_entry(void* argument) {
    auto* job = static_cast<ContextThreadJob*>(argument);
    app_context_thread_main(job->catalog, job->result);
    return nullptr;
}

} // namespace

std::vector<std::string> AppContext::deep_link_schemes() const {
    std::vector<std::string> schemes;
    // A missing "deep-link" entry gives no schemes. Missing "desktop" or "schemes" levels fall
    // back to an empty object or array, and non-string items are skipped, so
    // {"desktop":{"schemes":["a",3]}} yields just "a".
    const auto& deep_link = config.component_settings.find("deep-link");
    if (deep_link == config.component_settings.end()) {
        return schemes;
    }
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
    // Empty when the updater entry or its "pubkey" key is absent.
    return updater->value("pubkey", std::string());
}

std::expected<std::pair<AppConfig, PackageIdentity>, std::string> parse_app_config(std::string_view source) {
    // With exceptions off, malformed text gives a discarded value, which is checked before any
    // field is read; a valid document that is an array or a scalar is rejected as well.
    const Json root = Json::parse(source, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::unexpected("Configuration compil\u00e9e illisible.");
    }
    AppConfig config;
    PackageIdentity package;
    // The identity texts, the policy, the front-end folder, the bundle icons, then the components.
    const std::pair<std::string_view, std::string*> texts[] = {
        {"product_name", &config.product_name},
        {"version", &config.version},
        {"identifier", &config.identifier},
        {"security/csp", &config.content_security_policy},
        {"front_end_folder", &config.front_end_folder},
        {"package/name", &package.name},
        {"package/authors", &package.authors},
        {"package/description", &package.description},
        {"package/package_name", &package.package_name},
    };
    // Fields are checked in the table's order and the first missing or mistyped one is reported,
    // so an input lacking both "version" and "package/name" reports "version".
    for (const auto& [path, target] : texts) {
        const Json* value = member(root, path, Json::value_t::string);
        if (value == nullptr) {
            return std::unexpected(invalid_field(path));
        }
        *target = value->get<std::string>();
    }
    const Json* global_api = member(root, "global_page_api", Json::value_t::boolean);
    if (global_api == nullptr) {
        return std::unexpected(invalid_field("global_page_api"));
    }
    config.global_page_api = global_api->get<bool>();
    const Json* icons = member(root, "bundle_icons", Json::value_t::array);
    if (icons == nullptr) {
        return std::unexpected(invalid_field("bundle_icons"));
    }
    // A single non-string icon rejects the whole array rather than being skipped.
    for (const Json& icon : *icons) {
        if (!icon.is_string()) {
            return std::unexpected(invalid_field("bundle_icons"));
        }
        config.bundle_icons.push_back(icon.get<std::string>());
    }
    const Json* components = member(root, "components", Json::value_t::object);
    if (components == nullptr) {
        return std::unexpected(invalid_field("components"));
    }
    config.component_settings = *components;

    // The version text is validated last, after every type check, and its error sentence is
    // returned unchanged; the text stays in config.version while the parsed form goes to
    // package.version.
    auto version = parse_semantic_version(config.version);
    if (!version) {
        return std::unexpected(version.error());
    }
    package.version = std::move(*version);
    return std::make_pair(std::move(config), std::move(package));
}

AppContext build_app_context(AssetCatalog catalog) {
    auto parsed = parse_app_config(compiled_app_config());
    if (!parsed) {
        fail(parsed.error());
    }
    auto& [config, package] = *parsed;

    // The catalogue is copied to the heap, so its address stays the same when the context is
    // moved.
    auto assets = std::make_unique<const AssetCatalog>(catalog);

    // A failure to read the program's icon leaves windows with the shell's own icon.
    std::optional<RgbaImage> icon = os::default_window_icon();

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
        // Any exception from parsing or building becomes an abort, so result is either filled or
        // the process has ended.
        result.emplace(build_app_context(catalog));
    } catch (const std::exception& error) {
        // Only memory exhaustion can throw here; the process cannot go on without its context.
        fail(error.what());
    }
}

AppContext build_app_context_on_context_thread(AssetCatalog catalog) {
    // The catalogue is copied into the job, so the thread works on its own copy.
    ContextThreadJob job{catalog, std::nullopt};
    pthread_attr_t attributes;
    pthread_t thread;
    // The checks short-circuit: a failed attribute step skips thread creation, and any failure
    // aborts with the same message.
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK) != 0 ||
        pthread_create(&thread, &attributes, context_thread_entry, &job) != 0) {
        fail("unable to create thread with 8MiB stack");
    }
    // Destroying the attributes after creation does not affect the thread already running.
    pthread_attr_destroy(&attributes);
    // The join makes the thread's write to job.result visible here; an empty result is treated as
    // fatal too.
    if (pthread_join(thread, nullptr) != 0 || !job.result) {
        fail("unable to build the compiled configuration");
    }
    return std::move(*job.result);
}

} // namespace kivo::context
