#include "core/json/record_file.hpp"

#include <system_error>

#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"

namespace quorin::json {

namespace fs = std::filesystem;

Status create_parent_dirs(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(platform::os_error(ec.value()));
  return {};
}

bool file_present(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

Expected<std::string> read_text_file(const fs::path& file) {
  std::string content;
  if (const int e = platform::read_file_contents(file, content); e != 0) return err(platform::os_error(e));
  if (!utf8::is_valid(content)) return err("stream did not contain valid UTF-8");
  return content;
}

Status write_text_file(const fs::path& file, std::string_view bytes) {
  if (int e = platform::replace_file_contents(file, bytes); e != 0) return err(platform::os_error(e));
  return {};
}

}  // namespace quorin::json
