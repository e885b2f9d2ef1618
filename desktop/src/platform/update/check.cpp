#include "platform/update/check.hpp"

#include "configuration/module.hpp"
#include "platform/update/banner.hpp"
#include "platform/update/pending.hpp"
#include "platform/update/updater.hpp"
#include "runtime/async_runtime.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "text/characters.hpp"
#include "url/url.hpp"

#include <chrono>
#include <thread>

namespace kivo {

namespace {

constexpr std::chrono::seconds CHECK_TIMEOUT{25};
constexpr std::chrono::seconds START_DELAY{8};

std::string product() { return std::string(FLAVOR.product_name); }

// What a check found, in a banner (and in Pending when it can be installed).
void report_check(webshell::App& app, bool interactive, update::Updater::CheckResult found) {
    if (!found) {
        if (interactive) {
            show_update_banner(app, product(), "Le serveur des mises à jour ne répond pas : " + found.error());
        }
        return;
    }
    if (!found->has_value()) {
        if (interactive) {
            show_update_banner(app, product(), product() + " est à jour.");
        }
        return;
    }
    auto& record = **found;
    // A copy that cannot replace its program file now says why as soon as it finds an update. A
    // folder that refuses the user (installed for the whole system) or that is gone gets no offer
    // and nothing is kept; a cause that may pass (a full disk) still offers the installation, which
    // tries again when accepted.
    std::string text = update_found_text(record.version(), record.current_version(), record.notes());
    if (auto installable = record.installable(); !installable) {
        text = update_obstacle_text(record.version(), record.current_version(), record.notes(), installable.error());
        if (installable.error().kind != update::InstallObstacle::Kind::other) {
            show_update_banner(app, "Mise à jour de " + product(), text);
            return;
        }
    }
    // Stored before the banner shows, so that accepting the banner always finds it.
    if (auto pending = app.state<Pending>()) {
        std::lock_guard lock(pending->mutex);
        pending->update.emplace(std::move(record));
    }
    show_update_banner(app, "Mise à jour de " + product(), text, std::string("Mettre à jour"));
}

} // namespace

std::expected<std::string, std::string> feed_address(std::string_view base) {
    auto parsed = url::parse(base);
    if (!parsed || parsed->scheme() != "https") {
        return std::unexpected(std::string("Adresse de serveur invalide."));
    }
    const std::string address = parsed->origin().serialize() + "/api/v1/apps/updates/" + std::string(FLAVOR.id) +
                                "/{{target}}/{{arch}}/{{current_version}}/";
    auto feed = url::parse(address);
    if (!feed) {
        return std::unexpected(std::string("Adresse de serveur invalide."));
    }
    return address;
}

namespace {

// The first line of a found update's banner, then its release notes (Unicode white space removed
// at both ends) on lines of their own when there are any.
std::string release_lines(const std::string& version, const std::string& current,
                          const std::optional<std::string>& notes) {
    const std::string trimmed = notes ? text::trim_white_space(*notes) : std::string();
    const std::string separator = trimmed.empty() ? "" : "\n";
    return "Version " + version + " disponible (vous utilisez la " + current + ").\n" + trimmed + separator;
}

} // namespace

std::string update_found_text(const std::string& version, const std::string& current,
                              const std::optional<std::string>& notes) {
    return release_lines(version, current, notes) + "Vos documents et vos réglages sont conservés.";
}

std::string update_obstacle_text(const std::string& version, const std::string& current,
                                 const std::optional<std::string>& notes, const update::InstallObstacle& obstacle) {
    const std::string release = release_lines(version, current, notes);
    switch (obstacle.kind) {
    case update::InstallObstacle::Kind::refused:
        return release + "Cette copie de " + product() +
               " ne peut pas se mettre à jour elle-même, car son dossier n’est pas modifiable par votre compte. La "
               "mise à jour sera installée par le gestionnaire de paquets du système.";
    case update::InstallObstacle::Kind::gone:
        return release + "Cette copie de " + product() +
               " ne peut pas se mettre à jour pour l’instant, car son dossier a été déplacé ou supprimé depuis son "
               "démarrage. Relancez-la, puis recherchez à nouveau la mise à jour.";
    case update::InstallObstacle::Kind::other:
        break;
    }
    return release + "Pour l’instant, le fichier du programme ne peut pas être remplacé (" + obstacle.cause +
           "). Corrigez ce problème, puis choisissez « Mettre à jour ». Vos documents et vos réglages sont conservés.";
}

void check_update_with(webshell::App& app, bool interactive, std::string_view public_server,
                       std::function<void()> on_done) {
    auto done = [&on_done] {
        if (on_done) {
            on_done();
        }
    };
    auto no_server = [&] {
        if (interactive) {
            show_update_banner(app, product(),
                               "Aucun serveur de mises à jour n'est connu de cette application. Connectez-vous à un "
                               "serveur KIVO en https (menu de l'application), puis recommencez.");
        }
        done();
    };

    // 1 to 3: the feed address from the public server, else from the active server.
    std::string base(text::trim_ascii(public_server));
    if (base.empty()) {
        auto state = app.state<AppState>();
        if (!state) {
            return no_server();
        }
        auto active = current_server(settings_snapshot(*state).active);
        if (!active) {
            return no_server();
        }
        base = active->href();
    }
    auto feed = feed_address(base);
    if (!feed) {
        return no_server();
    }

    // 4 and 5: the updater, with this feed and a total time-out.
    auto not_started = [&](const std::string& error) {
        if (interactive) {
            show_update_banner(app, product(), "La recherche de mise à jour n'a pas pu démarrer : " + error);
        }
        done();
    };
    auto builder = update::updater_builder(app);
    if (!builder) {
        return not_started(builder.error());
    }
    if (auto accepted = builder->endpoints({*feed}); !accepted) {
        return not_started(accepted.error());
    }
    builder->timeout(CHECK_TIMEOUT);
    auto updater = builder->build();
    if (!updater) {
        return not_started(updater.error());
    }

    // 6 to 8: the feed is asked on the network loop; the rest runs on a worker once it answered.
    updater->check([&app, interactive, on_done = std::move(on_done)](update::Updater::CheckResult found) {
        report_check(app, interactive, std::move(found));
        if (on_done) {
            on_done();
        }
    });
}

void check_update_task(webshell::App& app, bool interactive) {
    check_update_with(app, interactive, PUBLIC_SERVER);
}

void check_for_update(webshell::App& app, bool interactive) {
    async_runtime::spawn([&app, interactive] { check_update_task(app, interactive); });
}

void delayed_update_check(webshell::App& app) {
    // Off the start's path, on this thread of its own: what downloads of earlier runs left when
    // their process ended in the middle.
    update::remove_package_leftovers(app);
    std::this_thread::sleep_for(START_DELAY);
    check_for_update(app, false);
}

} // namespace kivo
