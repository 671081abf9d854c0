/*
 * Answers the page's file calls by checking the named path against the scopes and then running one
 * std::filesystem or stream operation on it. The handlers reach the disk through with_path or
 * two_paths, which call admitted_path first, so a refused path never gets to the operation.
 * Operations use the error_code overloads and turn a failure into an error reply instead of an
 * exception. A new operation that takes a path should go through the same helpers, or it would run
 * outside the scope.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "core/types/utf8.hpp"
#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

namespace fs = std::filesystem;

// File-system access, limited by the fs scope.

class FsFacility final : public TableFacility {
 public:
  FsFacility() : TableFacility("fs") {
    on("exists", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        // With an error_code, exists() gives false on failure, so a path that cannot be examined
        // is answered as absent, not as an error.
        return json::Value(fs::exists(path, ec));
      }));
    });
    on("read_file", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        auto bytes = read_all(path);
        if (!bytes) return std::move(bytes).take_error();
        json::Array array;
        array.reserve(bytes->size());
        // The bytes travel as a JSON array of numbers. Reading them as unsigned char keeps them in
        // 0 to 255: byte 0xFF becomes 255, where a signed char would give -1.
        for (unsigned char c : *bytes) array.emplace_back(static_cast<unsigned>(c));
        return json::Value(std::move(array));
      }));
    });
    on("read_text_file", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        auto bytes = read_all(path);
        if (!bytes) return std::move(bytes).take_error();
        return json::Value(utf8::lossy(*bytes));
      }));
    });
    on("read_dir", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        json::Array entries;
        // A failed open or increment sets ec and ends the loop, so the check after it tells a
        // broken listing from a finished one. Entries gathered before the failure are then
        // dropped.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
          // Kept apart from ec: an entry whose type cannot be read gets false flags, and the
          // listing goes on.
          std::error_code kind;
          // is_directory and is_regular_file follow links while is_symlink does not. A link to a
          // folder therefore has both isDirectory and isSymlink true, and a dangling link has only
          // isSymlink.
          entries.emplace_back(json::Object{
              {"name", json::Value(utf8::lossy(it->path().filename().string()))},
              {"isDirectory", json::Value(it->is_directory(kind))},
              {"isFile", json::Value(it->is_regular_file(kind))},
              {"isSymlink", json::Value(it->is_symlink(kind))},
          });
        }
        if (ec)
          return err("failed to read directory at path: " + path.string() + " with error: " + ec.message());
        return json::Value(std::move(entries));
      }));
    });
    on("mkdir", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      // Read before the path, so a malformed flag is reported first and nothing is created.
      auto recursive = optional_flag(command, args, "options", "recursive");
      if (!recursive) return reply(std::move(recursive).take_error());
      reply(with_path(call, command, args, "path", [&](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        // The recursive form makes missing parents and accepts a folder that is already there.
        if (*recursive) {
          fs::create_directories(path, ec);
        } else if (!fs::create_directory(path, ec) && !ec) {
          // create_directory returns false without an error when the folder already exists.
          // Setting the error here makes a second plain mkdir of the same folder fail, while a
          // recursive one succeeds.
          ec = std::make_error_code(std::errc::file_exists);
        }
        if (ec)
          return err("failed to create directory at path: " + path.string() + " with error: " + ec.message());
        return json::Value(nullptr);
      }));
    });
    on("remove", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto recursive = optional_flag(command, args, "options", "recursive");
      if (!recursive) return reply(std::move(recursive).take_error());
      reply(with_path(call, command, args, "path", [&](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        // remove_all takes a whole tree and counts a missing path as zero removals, so the
        // recursive form succeeds when there is nothing to remove.
        if (*recursive) {
          fs::remove_all(path, ec);
        } else if (!fs::remove(path, ec) && !ec) {
          // Plain remove returns false without an error for a missing path; that case is made a
          // failure here. A folder that still has entries fails through ec itself.
          ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        if (ec) return err("failed to remove path: " + path.string() + " with error: " + ec.message());
        return json::Value(nullptr);
      }));
    });
    on("rename", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(two_paths(call, command, args, "oldPath", "newPath",
                      [](const fs::path& from, const fs::path& to) -> Expected<json::Value> {
                        std::error_code ec;
                        // An existing file at the new path is replaced, as the standard rename
                        // does.
                        fs::rename(from, to, ec);
                        if (ec)
                          return err("failed to rename old path: " + from.string() +
                                     " to new path: " + to.string() + " with error: " + ec.message());
                        return json::Value(nullptr);
                      }));
    });
    on("copy_file", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(two_paths(call, command, args, "fromPath", "toPath",
                      [](const fs::path& from, const fs::path& to) -> Expected<json::Value> {
                        std::error_code ec;
                        // Without overwrite_existing, a target that already exists would make the
                        // copy fail.
                        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
                        if (ec)
                          return err("failed to copy file from path: " + from.string() +
                                     " to path: " + to.string() + " with error: " + ec.message());
                        return json::Value(nullptr);
                      }));
    });
  }

  // The members cover the reading operations; mkdir, remove, rename and copy_file get none here,
  // though their handlers are registered above.
  [[nodiscard]] std::string page_script() const override {
    return member_script("fs", R"JS({
    exists: (path) => api.invoke("plugin:fs|exists", { path }),
    readFile: (path) => api.invoke("plugin:fs|read_file", { path }),
    readTextFile: (path) => api.invoke("plugin:fs|read_text_file", { path }),
    readDir: (path) => api.invoke("plugin:fs|read_dir", { path }),
  })JS");
  }

 private:
  static Expected<std::string> read_all(const fs::path& path) {
    // Binary mode keeps the bytes as stored, with no line-ending translation on platforms that
    // have one.
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("failed to open file at path: " + path.string());
    std::ostringstream bytes;
    // An empty file inserts no characters, which sets the fail state of the output stream, not of
    // in. The result is then an empty string and not an error.
    bytes << in.rdbuf();
    if (in.bad()) return err("failed to read file at path: " + path.string());
    return bytes.str();
  }

  // The path named under key once the fs scope admits it, else "forbidden path: P".
  static Expected<fs::path> admitted_path(FacilityCall& call, std::string_view command,
                                          const std::optional<json::Value>& args, std::string_view key) {
    auto path = required_text(command, args, key);
    if (!path) return std::move(path).take_error();
    // A copy, so that adding the global scope does not change the admission's own list.
    std::vector<const Scope*> scopes = call.admission.command_scopes;
    scopes.push_back(call.admission.global_scope);
    if (!path_admitted(scopes, *path, call.folders, call.context.fs.require_literal_leading_dot)) {
      return err("forbidden path: " + *path);
    }
    return *normalised_absolute(*path);
  }

  // Runs body only on an admitted path and returns its result before the handler ends, which is
  // why mkdir and remove may capture their local flag by reference.
  template <class Body>
  static Expected<json::Value> with_path(FacilityCall& call, std::string_view command,
                                         const std::optional<json::Value>& args, std::string_view key,
                                         Body body) {
    auto path = admitted_path(call, command, args, key);
    if (!path) return std::move(path).take_error();
    return body(*path);
  }

  // Both paths must be admitted before body runs. The from path is checked first, so when both are
  // forbidden the error names that one.
  template <class Body>
  static Expected<json::Value> two_paths(FacilityCall& call, std::string_view command,
                                         const std::optional<json::Value>& args, std::string_view from_key,
                                         std::string_view to_key, Body body) {
    auto from = admitted_path(call, command, args, from_key);
    if (!from) return std::move(from).take_error();
    auto to = admitted_path(call, command, args, to_key);
    if (!to) return std::move(to).take_error();
    return body(*from, *to);
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_fs_facility() { return std::make_unique<FsFacility>(); }

}  // namespace quorin::shell
