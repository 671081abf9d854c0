#pragma once
// Cutting a child's output into lines, the one way every reader of child output does it.
//
// Lines: the bytes up to "\n", that "\n" and one "\r" directly before it removed; the bytes
// after the last "\n" form a final line, as they stand. A line longer than kMaxLineBytes is
// passed on in pieces of at most that size, so a child that never ends a line cannot grow
// memory without bound. A piece never ends inside a UTF-8 character (nor just after a "\r" that
// may belong to the line end that follows), and the pieces do not depend on how the reads
// happened to fall. The bytes are passed on undecoded: decoding them is the reader's part.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quorin::process {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// One read takes up to this much of a pipe: with many short lines the per-read cost, not the
// per-line work, would otherwise bound the throughput.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

class LineSplitter {
 public:
  // Hands every line that `data` completes to on_line (a std::string_view, answering true to go
  // on), in order. False once on_line has answered false: the rest is dropped.
  template <class OnLine>
  bool feed(std::string_view data, OnLine&& on_line) {
    while (!data.empty()) {
      const void* hit = std::memchr(data.data(), '\n', data.size());
      if (hit == nullptr) break;
      const auto length = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
      bool go_on = false;
      if (partial_.empty()) {
        go_on = finish_line(data.substr(0, length), on_line);
      } else {
        partial_.append(data.substr(0, length));
        go_on = finish_line(partial_, on_line);
        partial_.clear();
      }
      if (!go_on) return false;
      data.remove_prefix(length + 1);
    }
    partial_.append(data);
    if (partial_.size() <= kMaxLineBytes) return true;
    std::string_view rest(partial_);
    bool go_on = true;
    while (go_on && rest.size() > kMaxLineBytes) {
      const std::size_t cut = piece_length(rest);
      go_on = on_line(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    partial_.erase(0, partial_.size() - rest.size());
    return go_on;
  }

  // The stream has ended: the bytes held form the final line. on_line's answer.
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    if (partial_.empty()) return true;
    const std::string last = std::move(partial_);
    partial_.clear();
    return on_line(std::string_view(last));
  }

 private:
  template <class OnLine>
  static bool finish_line(std::string_view line, OnLine& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.size() > kMaxLineBytes) {
      const std::size_t cut = piece_length(line);
      if (!on_line(line.substr(0, cut))) return false;
      line.remove_prefix(cut);
    }
    return on_line(line);
  }

  // The length of the next piece of an over-long line (bytes is longer than kMaxLineBytes).
  [[nodiscard]] static std::size_t piece_length(std::string_view bytes) {
    auto continuation = [&](std::size_t i) {
      return (static_cast<unsigned char>(bytes[i]) & 0xC0U) == 0x80U;
    };
    std::size_t cut = kMaxLineBytes;
    for (int i = 0; i < 3 && cut > 1 && continuation(cut); ++i) --cut;
    if (continuation(cut)) cut = kMaxLineBytes;  // not a character: any cut is as good
    if (bytes[cut - 1] == '\r') --cut;
    return cut;
  }

  std::string partial_;
};

}  // namespace quorin::process
