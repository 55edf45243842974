#pragma once

// Man pages and bash completion from a program's CLI11 definition, so that neither can list an
// option the program lacks or miss one it has.

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace orvman {

// Text for roff: backslashes and hyphens escaped, `code` in bold, a leading '.' or '\'' defused.
std::string roffText(std::string_view text);

// The page: the template with "@VERSION@" replaced, and lines holding only "@SYNOPSIS@",
// "@OPTIONS@" (the program's own options) or "@COMMANDS@" (a subsection per subcommand with its
// options and footer) replaced by what app defines. Throws std::runtime_error when the template
// asks for something app does not have.
std::string renderPage(const CLI::App& app, std::string_view pageTemplate, std::string_view version);

// A bash completion function for the program and its subcommands: the subcommands, each one's
// options, file names after options that take a file, the choices of a choice.
std::string renderBashCompletion(const CLI::App& app);

} // namespace orvman
