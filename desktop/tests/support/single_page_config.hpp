#pragma once
// The program's real shell configuration, except that its own scheme serves one test page as
// "/index.html" (and 404 for anything else), for tests that run a real web view on a page of
// their own.

#include "webshell/builder.hpp"

#include <string>

namespace kivo::test {

[[nodiscard]] webshell::ShellConfig single_page_shell_config(std::string page);

} // namespace kivo::test
