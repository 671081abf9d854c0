/*
 * Moves whole text files between disk and memory for the configuration code, handing back
 * operating-system failures as error values that carry the system's text.
 */
#include "modules/control/services/configuration/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "main/platform/whole_file.hpp"
#include "main/types/utf8.hpp"
#include "services/directory/text.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::configuration {

namespace fs = std::filesystem;

Status create_parent_dirs(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(text::os_error(ec.value()));
  return {};
}

// Any failure of stat answers false, so a dangling link or a folder that may not be searched
// counts as absent, while a directory counts as present.
bool file_present(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0;
}

Expected<std::string> read_text_file(const fs::path& file) {
  process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(text::os_error(errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(text::os_error(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole content, because a multi-byte character may straddle two reads of 16384
  // bytes.
  if (!utf8::is_valid(content)) return err("stream did not contain valid UTF-8");
  return content;
}

Status write_text_file(const fs::path& file, std::string_view bytes) {
  if (int e = platform::replace_file_contents(file, bytes); e != 0) return err(text::os_error(e));
  return {};
}

}  // namespace quorin::configuration
