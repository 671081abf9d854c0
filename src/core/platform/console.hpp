#pragma once
// The program's standard output and standard error, written a whole line at a time and flushed
// at each line end (also into a pipe). The headless harness sends both to standard error, since
// its standard output carries the JSON protocol.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::platform {

// Writes text and a line end to standard output (or where redirect_stdout_to_stderr sent it).
void out_line(std::string_view text);
// Writes text and a line end to standard error.
void err_line(std::string_view text);
// From now on out_line writes to standard error.
void redirect_stdout_to_stderr();

// How many characters of an outside text (a nickname, a network name) a printed line shows.
inline constexpr std::size_t kShownCharacters = 256;

// Outside text as a printed line shows it: a text longer than kShownCharacters characters is cut
// after them (between characters of UTF-8) and marked " ... [cut, N bytes in all]".
[[nodiscard]] std::string shortened(std::string_view text);

// Outside text made safe to print inside one line: shortened, then line breaks, other control
// characters and the backslash written as escapes (\n, \r, \t, \\, \xNN), the C1 controls and
// U+2028, U+2029 as \uNNNN, and each byte that is not UTF-8 as \xNN, so the text can never end
// the line, start another or move the terminal's cursor.
[[nodiscard]] std::string escaped(std::string_view text);

}  // namespace quorin::platform
