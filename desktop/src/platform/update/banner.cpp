/*
 * Builds the update banner and shows it in a page. banner_json serializes the UpdateBanner,
 * banner_script passes that object to a fixed JavaScript function, and show_update_banner posts a
 * task that picks a window and evaluates the script there. The script first removes any earlier
 * banner, so a page shows at most one. With an accept label it adds a button that navigates to the
 * route; without one the banner removes itself after 20 seconds.
 */
#include "platform/update/banner.hpp"

#include <nlohmann/json.hpp>

namespace kivo {

namespace {

// One immediately invoked function of the banner object. Title and text are set as text content,
// never as markup.
constexpr const char* BANNER_SCRIPT_HEAD = R"JS((function(b){
var old=document.getElementById('kivo-update-banner');if(old){old.remove();}
var box=document.createElement('div');box.id='kivo-update-banner';
box.setAttribute('role','alertdialog');box.setAttribute('aria-live','assertive');
box.style.cssText='position:fixed;right:18px;bottom:18px;z-index:2147483000;max-width:400px;padding:16px 18px;border-radius:14px;background:#0b2854;color:#fff;font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;box-shadow:0 14px 40px rgba(0,0,0,.35);border-left:5px solid #d96a32;';
var title=document.createElement('div');title.style.cssText='font-weight:700;font-size:15px;margin-bottom:4px;';title.textContent=b.title;box.appendChild(title);
var text=document.createElement('div');text.style.cssText='white-space:pre-wrap;overflow-wrap:anywhere;opacity:.92;max-height:180px;overflow:auto;';text.textContent=b.text;box.appendChild(text);
var row=document.createElement('div');row.style.cssText='display:flex;justify-content:flex-end;gap:8px;margin-top:12px;';box.appendChild(row);
var button='border:none;border-radius:999px;padding:8px 16px;font:inherit;font-weight:700;cursor:pointer;color:#fff;';
var later=document.createElement('button');later.type='button';later.textContent=b.accept?'Plus tard':'Fermer';
later.style.cssText=button+'background:rgba(255,255,255,.14);';later.addEventListener('click',function(){box.remove();});row.appendChild(later);
if(b.accept){var ok=document.createElement('button');ok.type='button';ok.textContent=b.accept;ok.style.cssText=button+'background:#d96a32;';
ok.addEventListener('click',function(){ok.disabled=true;ok.textContent='Préparation…';window.location.href=b.route;});row.appendChild(ok);}
else{setTimeout(function(){if(box.isConnected){box.remove();}},20000);}
(document.body||document.documentElement).appendChild(box);
}))JS";

} // namespace

std::string banner_json(const UpdateBanner& banner) {
    nlohmann::json object;
    object["title"] = banner.title;
    object["text"] = banner.text;
    // A null accept, and an empty label alike, is falsy in the script, which then shows only
    // "Fermer" and starts the timer.
    object["accept"] = banner.accept ? nlohmann::json(*banner.accept) : nlohmann::json(nullptr);
    object["route"] = banner.route;
    // Text that is not valid UTF-8 is replaced rather than failing the banner.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string banner_script(const UpdateBanner& banner) {
    // A JSON object is also a valid JavaScript expression, so it becomes the argument b directly.
    return std::string(BANNER_SCRIPT_HEAD) + "(" + banner_json(banner) + ");";
}

void show_update_banner(webshell::App& app, const std::string& title, const std::string& text,
                        const std::optional<std::string>& accept) {
    UpdateBanner banner{title, text, accept};
    std::string script = banner_script(banner);
    // The script is moved into the task and app is captured by reference, so the app must outlive
    // the posted task.
    app.post([&app, script = std::move(script)] {
        const auto windows = app.windows();
        std::shared_ptr<webshell::Window> chosen;
        for (const auto& window : windows) {
            // A window whose focus query fails is treated as unfocused.
            if (auto focused = window->is_focused(); focused && *focused) {
                chosen = window;
                break;
            }
        }
        // The visibility pass runs only when no window reports focus.
        if (!chosen) {
            for (const auto& window : windows) {
                if (auto visible = window->is_visible(); visible && *visible) {
                    chosen = window;
                    break;
                }
            }
        }
        // The result of eval is ignored, so a page that rejects the script loses the banner.
        if (chosen) {
            (void)chosen->eval(script);
        }
    });
}

} // namespace kivo
