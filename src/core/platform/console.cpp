#include "core/platform/console.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/platform/fd_write.hpp"

namespace quorin::platform {

namespace {

std::atomic<int> g_out_fd{STDOUT_FILENO};
std::mutex g_write_mutex;

// One write per line so that lines from several threads never interleave. A closed or missing
// stream is ignored: the line is discarded and the program goes on.
void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  (void)write_all(fd, line);
}

}  // namespace

void out_line(std::string_view text) { write_line(g_out_fd.load(), text); }
void err_line(std::string_view text) { write_line(STDERR_FILENO, text); }
void redirect_stdout_to_stderr() { g_out_fd.store(STDERR_FILENO); }

std::string shortened(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character begins at every byte that does not continue one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;
    if (++characters > kShownCharacters) {
      return std::string(text.substr(0, i)) + " ... [cut, " + std::to_string(text.size()) + " bytes in all]";
    }
  }
  return std::string(text);
}

std::string escaped(std::string_view raw) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  const std::string text = shortened(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out.push_back(kHex[byte >> 4U]);
          out.push_back(kHex[byte & 0xFU]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace quorin::platform
