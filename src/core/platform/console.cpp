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

namespace {

// The length of the valid UTF-8 sequence at the start of text and its code point; 0 when the
// bytes there are not one (a stray continuation byte, a cut or overlong sequence, a surrogate).
std::size_t utf8_sequence(std::string_view text, char32_t& point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07U;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) return 0;
    point = (point << 6U) | (byte(i) & 0x3FU);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return 0;
  return length;
}

}  // namespace

std::string escaped(std::string_view raw) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  const std::string text = shortened(raw);
  std::string out;
  out.reserve(text.size());
  const auto hex_byte = [&](unsigned char byte) {
    out += "\\x";
    out.push_back(kHex[byte >> 4U]);
    out.push_back(kHex[byte & 0xFU]);
  };
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // C1 controls (NEL among them) and the line and paragraph separators end a line for some
      // readers; a byte that is not UTF-8 is shown as the byte it is.
      char32_t point = 0;
      const std::size_t length = utf8_sequence(std::string_view(text).substr(at), point);
      if (length == 0) {
        hex_byte(byte);
        ++at;
      } else if (point <= 0x9F || point == 0x2028 || point == 0x2029) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(point >> shift) & 0xFU]);
        at += length;
      } else {
        out.append(text, at, length);
        at += length;
      }
      continue;
    }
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
          hex_byte(byte);
        } else {
          out.push_back(c);
        }
    }
    ++at;
  }
  return out;
}

}  // namespace quorin::platform
