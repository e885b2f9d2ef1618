/*
 * Builds a self-contained French HTML page that explains why a window's page failed to load.
 * text_of maps each LoadFailure to a title and an explanation. load_error_page adjusts the
 * explanation's spacing, then splices the title, the explanation and the settings route into fixed
 * markup. The page offers a retry button that reloads it and a launcher link.
 */
#include "platform/load_error_page.hpp"

#include "platform/window_builder.hpp"

namespace kivo {

namespace {

// Both fields point at string literals, which live for the whole program, so the struct owns
// nothing and can be returned by value.
struct FailureText {
    const char* title;
    const char* explanation;
};

FailureText text_of(webshell::LoadFailure failure) {
    switch (failure) {
    case webshell::LoadFailure::NoNetwork:
        return {"Pas de connexion au réseau",
                "Cet ordinateur n’est pas connecté au réseau. Vérifiez votre connexion, puis réessayez."};
    case webshell::LoadFailure::Certificate:
        return {"Certificat refusé",
                "Le certificat de sécurité du serveur n’a pas été accepté : la connexion ne serait pas sûre. "
                "Vérifiez l’adresse du serveur dans le lanceur ou adressez-vous à son administrateur."};
    case webshell::LoadFailure::BlockedPort:
        return {"Port refusé",
                "L’adresse du serveur utilise un port que la fenêtre refuse d’ouvrir, car il sert à d’autres "
                "services que le web. Vérifiez l’adresse du serveur dans le lanceur ou adressez-vous à son "
                "administrateur."};
    // Unreachable leaves the switch and falls to the shared text below, which also answers any
    // value not listed here.
    case webshell::LoadFailure::Unreachable:
        break;
    }
    return {"Serveur injoignable",
            "Le serveur ne répond pas. Il est peut-être arrêté, ou son adresse a changé : réessayez dans un "
            "instant ou vérifiez l’adresse du serveur dans le lanceur."};
}

} // namespace

std::string load_error_page(webshell::LoadFailure failure) {
    const auto text = text_of(failure);
    // French typography: a no-break space (U+00A0) before the colon.
    std::string explanation = text.explanation;
    // Only the space byte is replaced, by the two UTF-8 bytes of U+00A0. The next search starts on
    // those bytes, which cannot begin another " :", so each occurrence changes once and the loop
    // ends. In the Certificate text, "accepté : la" becomes accepté, no-break space, ": la".
    for (std::string::size_type at = 0; (at = explanation.find(" :", at)) != std::string::npos;) {
        explanation.replace(at, 1, "\u00A0");
    }
    std::string page = R"HTML(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>)HTML";
    // The same title fills the window title here and the heading further down.
    page += text.title;
    page += R"HTML(</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;background:#f5f6fa;color:#0b2545;font:15px/1.5 system-ui,sans-serif}
main{max-width:30em;padding:32px 36px;background:#fff;border:1px solid #cbd0dd;border-radius:12px}
h1{margin:0 0 12px;font-size:22px}
p{margin:0 0 24px}
.actions{display:flex;gap:12px;flex-wrap:wrap}
button,a.button{font:600 14px system-ui,sans-serif;padding:8px 18px;border-radius:20px;border:1px solid #0b2545;cursor:pointer;text-decoration:none}
button{background:#0b2545;color:#fff}
a.button{background:#fff;color:#0b2545}
</style></head>
<body><main>
<h1 id="kivo-erreur-titre">)HTML";
    page += text.title;
    page += R"HTML(</h1>
<p id="kivo-erreur-cause">)HTML";
    page += explanation;
    page += R"HTML(</p>
<div class="actions">
<button id="kivo-erreur-reessayer" type="button" onclick="location.reload()">Réessayer</button>
<a id="kivo-erreur-lanceur" class="button" href=")HTML";
    // The route is a bare path, so the link resolves against the address the page is shown at.
    // handle_navigation turns it into the launcher only when that address is local or of the
    // window's platform origin.
    page += SERVER_SETTINGS_ROUTE;
    page += R"HTML(">Ouvrir le lanceur</a>
</div>
</main></body></html>
)HTML";
    return page;
}

} // namespace kivo
