#pragma once
// Messages between the window shell and its web process extension (navigation_guard.cpp). Both
// sides are built from this tree, so the names are the whole protocol.

namespace kivo::webshell::gtk::guard {

// Shell to page, with the address as a string parameter, answered once the page holds it: the
// next request of the page's own (top-level) document for that address is cancelled before it
// leaves; a frame's request for it goes on.
inline constexpr const char* HOLD = "kivo-guard-hold";
// Page to shell, with the address: the page's own document request for a held address was
// cancelled. The shell runs the refusal's effect.
inline constexpr const char* REFUSED = "kivo-guard-refused";
// What the page's own cancelled request is sent to instead: an address of no scheme WebKit knows,
// so that the load fails in place, sends nothing and the page stays as it was (a request merely
// dropped would commit an empty page). The shell shows no error page for it.
inline constexpr const char* REFUSED_ADDRESS = "kivo-guard-refused:";
// Page to shell, with the address: the page's own (top-level) document is about to navigate
// there. Sent when the page's Navigation API announces the navigation, before the web view asks
// the shell about it, so the shell's next navigation decision for that address is the page's own:
// a refusal is answered at the decision and the page is left as it is. An empty address says that
// the user clicked in the page itself, for the navigations the Navigation API does not announce
// (addresses without a host of schemes the web view cannot load, such as mailto).
inline constexpr const char* PAGE_NAVIGATES = "kivo-guard-page-navigates";
// Shell to page, without parameter, answered by the guard: the guard runs in the page's web
// process. A web process without it answers with WebKit's error for a message nobody handled.
// The guard also sends it to the shell unasked when the page is created.
inline constexpr const char* READY = "kivo-guard-ready";

} // namespace kivo::webshell::gtk::guard
