#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/platform/whole_file.hpp"

namespace quorin::test {

// The file read as the program reads a stored file, from its folder opened as named.
inline int read_own_file(const std::filesystem::path& file, std::string& bytes,
                         std::size_t max_bytes = static_cast<std::size_t>(-1)) {
  const std::filesystem::path parent = file.parent_path();
  const platform::OpenFolder folder(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return errno;
  return platform::read_own_file_at(folder, file.filename().native(), bytes, max_bytes);
}

}  // namespace quorin::test
