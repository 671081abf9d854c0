#include "main/shell/launcher.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/text_lines.hpp"

namespace quorin::shell {

namespace {

namespace fs = std::filesystem;

std::string entry_name() { return std::string(platform::kApplicationId) + ".desktop"; }

// A path as a string value of a desktop entry: its backslashes doubled.
std::string string_value(std::string_view text) {
  std::string value;
  for (const char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// A path as the program of an Exec value: quoted when it holds a character that the launcher
// would take for a separator or a shell character, '"', '`', '$' and '\\' escaped inside the
// quotes, '%' doubled, and then as a string value.
std::string exec_program(std::string_view path) {
  const bool plain = path.find_first_of(" \t\"'\\><~|&;$*?#()`") == std::string_view::npos;
  std::string argument;
  if (!plain) argument += '"';
  for (const char c : path) {
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (!plain) argument += '"';
  return string_value(argument);
}

// A path can go into an entry of one line per key only without line breaks and other controls.
bool writable_in_entry(std::string_view path) {
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The tree's entry with the program's and the icon's keys made absolute paths of the tree.
std::string user_entry(std::string_view installed, const fs::path& executable, const fs::path& icon) {
  std::string entry;
  for (std::string_view line : TextLines(installed)) {
    if (line.starts_with("Exec=")) {
      // The program is the value's first word; what follows it (field codes) is kept.
      const std::string_view value = line.substr(5);
      const std::size_t space = value.find(' ');
      entry += "Exec=" + exec_program(executable.native()) +
               std::string(space == std::string_view::npos ? std::string_view() : value.substr(space));
    } else if (line.starts_with("TryExec=")) {
      entry += "TryExec=" + string_value(executable.native());
    } else if (line.starts_with("Icon=")) {
      entry += "Icon=" + string_value(icon.native());
    } else {
      entry += line;
    }
    entry += '\n';
  }
  return entry;
}

}  // namespace

fs::path installed_entry(const fs::path& executable) {
  return executable.parent_path().parent_path() / "share" / "applications" / entry_name();
}

Expected<bool> keep_launcher_entry(const fs::path& executable, const fs::path& applications) {
  std::string installed;
  if (const int e = platform::read_file_contents(installed_entry(executable), installed); e == ENOENT) {
    return false;
  } else if (e != 0) {
    return err("Failed to read the desktop entry " + installed_entry(executable).string() + ": " +
               platform::os_error(e));
  }
  const fs::path tree = executable.parent_path().parent_path();
  const fs::path icon = tree / "share" / "icons" / "hicolor" / "256x256" / "apps" /
                        (std::string(platform::kApplicationId) + ".png");
  if (!writable_in_entry(executable.native()) || !writable_in_entry(icon.native())) {
    return err(
        "Failed to write the desktop entry: the program's path holds a line break or a control character");
  }
  const std::string wanted = user_entry(installed, executable, icon);
  const fs::path copy = applications / entry_name();
  std::string present;
  if (platform::read_file_contents(copy, present) == 0 && present == wanted) return false;
  std::error_code ec;
  fs::create_directories(applications, ec);
  if (ec)
    return err("Failed to write the desktop entry " + copy.string() + ": " + platform::os_error(ec.value()));
  if (const int e = platform::replace_file_contents(copy, wanted, 0644, platform::ExistingMode::Replace);
      e != 0)
    return err("Failed to write the desktop entry " + copy.string() + ": " + platform::os_error(e));
  return true;
}

}  // namespace quorin::shell
