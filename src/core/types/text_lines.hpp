#pragma once
// Walking the lines of a text that is already whole: a child's collected output, a file read at
// once. (Output read as it arrives is cut by process::LineSplitter.) And trimming such text of
// ASCII white space.
//
// Lines: the bytes up to each "\n", and the bytes after the last "\n" when there are any; one
// "\r" at the end of every line (the last one too) is removed. An empty text has no lines, and a
// text that ends with "\n" has no empty line after it.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

class TextLines {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(std::string_view text) : rest_(text) { advance(); }

    [[nodiscard]] std::string_view operator*() const { return line_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      advance();
      return before;
    }
    [[nodiscard]] bool operator==(std::default_sentinel_t /*end*/) const { return done_; }

   private:
    void advance() {
      if (rest_.empty()) {
        done_ = true;
        return;
      }
      const auto end = rest_.find('\n');
      line_ = rest_.substr(0, end);
      rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
      if (line_.ends_with('\r')) line_.remove_suffix(1);
    }

    std::string_view rest_;
    std::string_view line_;
    bool done_ = false;
  };

  explicit TextLines(std::string_view text) : text_(text) {}

  [[nodiscard]] iterator begin() const { return iterator(text_); }
  [[nodiscard]] std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

// Text without ASCII white space at both ends.
[[nodiscard]] inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The first line of text that contains marker, trimmed of ASCII white space at both ends.
[[nodiscard]] inline std::optional<std::string> first_line_containing(std::string_view text,
                                                                      std::string_view marker) {
  for (std::string_view line : TextLines(text)) {
    if (line.find(marker) != std::string_view::npos) return std::string(trim_ascii(line));
  }
  return std::nullopt;
}

}  // namespace quorin
