#pragma once
// Records kept in JSON files of their own (the per-robot hardware configuration, connection
// settings and calibrations, the installer's files): read whole, replaced whole, and created
// with a default on the first read. Every error is the system's own text ("... (os error N)") or the JSON
// layer's message, for the caller to pass on.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace quorin::json {

// Creates the file's folder and every missing folder above it.
[[nodiscard]] Status create_parent_dirs(const std::filesystem::path& file);

// True when the file's metadata can be read: the rule by which a file counts as present.
[[nodiscard]] bool file_present(const std::filesystem::path& file);

// The whole file as text; "stream did not contain valid UTF-8" for bytes that are not UTF-8.
[[nodiscard]] Expected<std::string> read_text_file(const std::filesystem::path& file);

// Replaces the file's content with the bytes, whole: a reader, or the next start after a crash
// during the write, finds the old file or the new one, never a partial one.
[[nodiscard]] Status write_text_file(const std::filesystem::path& file, std::string_view bytes);

// Creates the parent folders and writes the record's pretty form.
template <class T>
[[nodiscard]] Status write_record_file(const std::filesystem::path& file, const T& record) {
  if (Status made = create_parent_dirs(file); !made) return made;
  return write_text_file(file, to_string_pretty(record));
}

// The record held by the file, or (when the file is missing) the default, written there first.
// The parent folders are created beforehand in either case. A text that does not decode fails
// with parse_prefix and the reader's message, and the file is left as it was.
template <class T>
[[nodiscard]] Expected<T> read_record_file(const std::filesystem::path& file, std::string_view parse_prefix,
                                           const std::function<T()>& make_default,
                                           const std::function<Status(const T&)>& write_default) {
  if (Status made = create_parent_dirs(file); !made) return std::move(made).take_error();
  if (file_present(file)) {
    auto text = read_text_file(file);
    if (!text) return std::move(text).take_error();
    auto record = from_str<T>(*text);
    if (!record) return err(std::string(parse_prefix) + record.error());
    return record;
  }
  T fallback = make_default();
  if (Status written = write_default(fallback); !written) return std::move(written).take_error();
  return fallback;
}

}  // namespace quorin::json
