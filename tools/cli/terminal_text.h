// Texts as they may reach a terminal: escaped controls, secrets by fingerprint, long texts cut.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarlo::cli {

/// The text as it may reach a terminal: control characters (C0, DEL, C1) and bytes that are not
/// UTF-8 are written as escapes ("\x1b", "\n", "\u009b", "\xff"), so that a text from outside
/// (an account, a server's message) cannot move the cursor, retitle the window or forge a line.
/// Backslashes stay as they are (JSON texts keep reading as JSON).
std::string terminalSafe(std::string_view text);

/// Writes terminalSafe(text) and a line break to the stream, and flushes it. For every line that
/// may hold outside text (from a service, the desktop, the environment or a stored login).
void writeLine(std::FILE* stream, std::string_view text);

/// JSON text (whose C0 controls are already escaped) with DEL and the C1 controls inside its
/// strings written as \u escapes too: the same JSON value, safe to print on a terminal.
std::string terminalSafeJSON(std::string_view json);

/// A secret shown by its fingerprint (as the debug trace shows request ids) and its length;
/// none of its characters.
std::string maskSecret(std::string_view secret);
/// The text cut to `limit` characters with "…" and its full length when it is longer.
std::string shorten(std::string_view text, std::size_t limit);

}  // namespace tarlo::cli
