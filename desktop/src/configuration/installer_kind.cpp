#include "configuration/installer_kind.hpp"

#include <algorithm>
#include <array>

namespace kivo::context {

namespace {

// The field itself. It is volatile so that the compiler reads the bytes that the packaging step
// wrote rather than the ones it was given here, and used so that the linker keeps it. It is not
// const: debug information would otherwise repeat its initial bytes, and the packaging step looks
// for them exactly once. Nothing writes it at run time.
[[gnu::used]] volatile char installer_kind_field[INSTALLER_KIND_FIELD_SIZE] = "__KIVO_INSTALLER_KIND_NONE";

constexpr std::array<std::pair<InstallerKind, std::string_view>, 5> NAMES{{
    {InstallerKind::deb, "deb"},
    {InstallerKind::rpm, "rpm"},
    {InstallerKind::appimage, "appimage"},
    {InstallerKind::msi, "msi"},
    {InstallerKind::nsis, "nsis"},
}};

} // namespace

std::string_view installer_kind_name(InstallerKind kind) {
    for (const auto& [entry, name] : NAMES) {
        if (entry == kind) {
            return name;
        }
    }
    return {};
}

std::optional<InstallerKind> parse_installer_kind_field(std::span<const char, INSTALLER_KIND_FIELD_SIZE> field) {
    const auto end = std::find(field.begin(), field.end(), '\0');
    // The name must be followed by zero bytes up to the end of the field.
    if (!std::all_of(end, field.end(), [](char c) { return c == '\0'; })) {
        return std::nullopt;
    }
    const std::string_view text(field.data(), static_cast<std::size_t>(end - field.begin()));
    for (const auto& [kind, name] : NAMES) {
        if (name == text) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<InstallerKind> installer_kind() {
    std::array<char, INSTALLER_KIND_FIELD_SIZE> copy{};
    for (std::size_t i = 0; i < copy.size(); ++i) {
        copy[i] = installer_kind_field[i];
    }
    return parse_installer_kind_field(copy);
}

} // namespace kivo::context
