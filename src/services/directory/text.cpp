/*
 * Makes text fit for messages, first by repairing invalid UTF-8 in paths and then by quoting and
 * escaping.
 */
#include "services/directory/text.hpp"

#include <cstdio>

#include "core/types/utf8.hpp"

namespace quorin::directory {

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
          out.append(buf);
        } else {
          out.push_back(c);
        }
    }
  }
  // No closing quote inside the text can be mistaken for this one, since those carry a backslash.
  out.push_back('"');
  return out;
}

}  // namespace quorin::directory
