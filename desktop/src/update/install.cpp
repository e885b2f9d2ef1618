#include "update/install.hpp"

#include "async_runtime.hpp"
#include "files/close_guards.hpp"
#include "module.hpp"
#include "update/banner.hpp"
#include "update/pending.hpp"

namespace kivo {

void install_pending_update(webshell::App& app) {
    std::optional<update::UpdateRecord> record;
    if (auto pending = app.state<Pending>()) {
        std::lock_guard lock(pending->mutex);
        record.swap(pending->update);
    }
    if (!record) {
        return;
    }
    const std::string product(FLAVOR.product_name);
    show_update_banner(app, "Mise à jour de " + product,
                       "Téléchargement et vérification en cours… L'application redémarrera toute seule.");
    auto installed = record->download_and_install();
    if (!installed) {
        show_update_banner(app, product,
                           "La mise à jour n'a pas pu être installée : " + installed.error() +
                               "\nL'application actuelle reste en place.");
        return;
    }
    // The new program file is in place: the restart closes the documents as "Quitter" does, so a
    // page with unsaved changes is asked first and may keep the program running.
    close_all_documents_then_restart(app);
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
