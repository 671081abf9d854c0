#pragma once
// Walking the lines of a text that is already whole: a child's collected output, a file read at
// once. (Output read as it arrives is cut by process::LineSplitter.)
//
// Lines: the bytes up to each "\n", and the bytes after the last "\n" when there are any; one
// "\r" at the end of every line (the last one too) is removed. An empty text has no lines, and a
// text that ends with "\n" has no empty line after it.

#include <cstddef>
#include <iterator>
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

}  // namespace quorin
