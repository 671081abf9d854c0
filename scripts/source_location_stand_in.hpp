// The callers check's stand-in for std::source_location: the clang of libclang (14) lacks the
// builtin that <source_location> needs, so a call that takes one would not parse and what it
// calls would go unseen. Included only by scripts/lint_callers.py, never by the build.
#pragma once
#if !__has_builtin(__builtin_source_location)
namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  [[nodiscard]] constexpr unsigned line() const noexcept { return 0; }
  [[nodiscard]] constexpr unsigned column() const noexcept { return 0; }
  [[nodiscard]] constexpr const char* file_name() const noexcept { return ""; }
  [[nodiscard]] constexpr const char* function_name() const noexcept { return ""; }
};
}  // namespace std
#endif
