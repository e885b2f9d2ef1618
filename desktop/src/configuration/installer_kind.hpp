#pragma once
// The kind of installer that delivered the program file. The packaging step writes it after
// linking into a fixed field of 27 bytes inside the program file (tools/set_installer_kind.py);
// the field holds the kind's name followed by zero bytes, and any other content means that no kind
// is known. The updater puts it into feed addresses that ask for it and the page API reports it.
//
// Thread: any.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kivo::context {

enum class InstallerKind { deb, rpm, appimage, msi, nsis };

// Before packaging writes it, the field holds a marker of 26 characters and a zero byte.
inline constexpr std::size_t INSTALLER_KIND_FIELD_SIZE = 27;

// "deb", "rpm", "appimage", "msi", "nsis".
[[nodiscard]] std::string_view installer_kind_name(InstallerKind kind);

// The kind a field's bytes name, if any.
[[nodiscard]] std::optional<InstallerKind> parse_installer_kind_field(std::span<const char, INSTALLER_KIND_FIELD_SIZE> field);

// The kind recorded in this program file.
[[nodiscard]] std::optional<InstallerKind> installer_kind();

} // namespace kivo::context
