#pragma once
// Cheaper font look-ups in the web process (font_families.cpp).

#include <fontconfig/fontconfig.h>

#include <string>

namespace kivo::webshell::gtk::fonts {

// Fontconfig's own configuration gives every family a page asks for a long tail of fallback names
// (a hundred and more on a desktop system: the sans-serif, system-ui and per-script lists), most
// of which name no installed font. WebKit's font manager examines the names of a pattern one by
// one, several times over, for every family of every font a page uses before it finds one: each
// absent family of a style's list costs about a millisecond, and a page's first paint waits for
// them all.
//
// A name that no installed font bears never matches a font, so taking it out of a pattern after
// fontconfig's own rules have run changes no match and no fallback order, as long as it is a weak
// value: the font manager accepts a font for a family only when the font bears one of the
// pattern's names up to its last strong one, so strong values stay where they are. This returns
// the rules, in fontconfig's configuration format, that take such names out of every pattern: the
// names that `config`'s rules add, always weakly, after the family asked for, for the generic
// families and for an unknown one, and that no font of `config` bears (compared as fontconfig
// compares family names: case and spaces ignored). The first family of a pattern and the generic
// names are never taken out.
std::string absent_family_rules(FcConfig* config);

// Adds those rules to the process's current fontconfig configuration. Called once, before pages
// use fonts; without fontconfig or on any failure it changes nothing.
void drop_absent_families() noexcept;

} // namespace kivo::webshell::gtk::fonts
