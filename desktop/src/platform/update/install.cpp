#include "platform/update/install.hpp"

#include "configuration/module.hpp"
#include "local/close_guards.hpp"
#include "platform/update/banner.hpp"
#include "platform/update/pending.hpp"
#include "runtime/async_runtime.hpp"

namespace kivo {

void install_pending_update(webshell::App& app, std::function<void()> on_done) {
    std::optional<update::UpdateRecord> record;
    if (auto pending = app.state<Pending>()) {
        std::lock_guard lock(pending->mutex);
        record.swap(pending->update);
    }
    if (!record) {
        if (on_done) {
            on_done();
        }
        return;
    }
    const std::string product(FLAVOR.product_name);
    show_update_banner(app, "Mise à jour de " + product,
                       "Téléchargement et vérification en cours… L'application redémarrera toute seule.");
    // The download waits on the network loop; the outcome arrives on a worker.
    record->download_and_install([&app, product, on_done = std::move(on_done)](std::expected<void, std::string> installed) {
        if (!installed) {
            show_update_banner(app, product,
                               "La mise à jour n'a pas pu être installée : " + installed.error() +
                                   "\nL'application actuelle reste en place.");
        } else {
            // The new program file is in place: the restart closes the documents as "Quitter"
            // does, so a page with unsaved changes is asked first and may keep the program
            // running.
            app.post([&app] { close_all_documents_then_restart(app); });
        }
        if (on_done) {
            on_done();
        }
    });
}

void spawn_update_install(webshell::App& app) {
    // With no update held there is nothing to do: no task is started for it.
    if (auto pending = app.state<Pending>()) {
        std::lock_guard lock(pending->mutex);
        if (!pending->update) {
            return;
        }
    } else {
        return;
    }
    async_runtime::spawn([&app] { install_pending_update(app); });
}

} // namespace kivo
