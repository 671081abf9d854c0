// The fallback store: one JSON file, readable and writable by its owner only, holding an object
// per entry kind from name to secret. Every change replaces the whole file.
//
// A writer killed in the middle of a change leaves its temporary copy of the file, secrets and
// all, beside it; the first use of the store removes such copies before anything else.

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/json/json.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/directory/text.hpp"

namespace quorin::credentials {

namespace {

namespace fs = std::filesystem;

class CredentialFile : public CredentialBackend {
 public:
  explicit CredentialFile(fs::path file) : file_(std::move(file)) {}

  [[nodiscard]] std::string description() const override {
    return "owner-only file " + directory::path_text(file_);
  }

  Expected<std::optional<std::string>> read(const EntryKey& key) override {
    remove_leftovers();
    auto entries = load();
    if (!entries) return std::move(entries).take_error();
    const json::Value* kind = entries->find(kind_text(key.kind));
    const json::Value* secret = kind != nullptr ? kind->find(key.name) : nullptr;
    if (secret == nullptr || !secret->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(secret->as_string());
  }

  Status store(const EntryKey& key, std::string_view secret) override {
    remove_leftovers();
    auto entries = load();
    if (!entries) return std::move(entries).take_error();
    json::Value& kind = entries->as_object()[std::string(kind_text(key.kind))];
    if (!kind.is_object()) kind = json::Value(json::Object{});
    kind.as_object()[key.name] = json::Value(secret);
    return save(*entries);
  }

  Status remove(const EntryKey& key) override {
    remove_leftovers();
    auto entries = load();
    if (!entries) return std::move(entries).take_error();
    auto& kinds = entries->as_object();
    auto kind = kinds.find(kind_text(key.kind));
    if (kind == kinds.end() || !kind->second.is_object() || kind->second.as_object().erase(key.name) == 0)
      return {};
    if (kind->second.as_object().empty()) kinds.erase(kind);
    return save(*entries);
  }

 private:
  void remove_leftovers() {
    if (std::exchange(swept_, true)) return;
    (void)platform::remove_leftover_temp_files(file_.parent_path(), file_.filename().native());
  }

  // The file's object; an empty one when the file does not exist yet.
  Expected<json::Value> load() const {
    std::string content;
    if (const int e = platform::read_file_contents(file_, content); e == ENOENT) {
      return json::Value(json::Object{});
    } else if (e != 0) {
      return err(platform::os_error(e));
    }
    auto parsed = json::parse(content);
    if (!parsed || !parsed->is_object()) {
      return err("The credential file " + directory::path_text(file_) + " is damaged" +
                 (parsed ? std::string() : ": " + parsed.error()));
    }
    return parsed;
  }

  Status save(const json::Value& entries) const {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return err(platform::os_error(ec.value()));
    // A file that someone opened up to others is closed again before it takes new secrets.
    if (fs::exists(file_, ec)) fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) return err(platform::os_error(ec.value()));
    if (const int error = platform::replace_file_contents(file_, json::to_string_pretty(entries), 0600);
        error != 0) {
      return err(platform::os_error(error));
    }
    return {};
  }

  const fs::path file_;
  bool swept_ = false;
};

}  // namespace

std::unique_ptr<CredentialBackend> open_credential_file(std::filesystem::path file) {
  return std::make_unique<CredentialFile>(std::move(file));
}

}  // namespace quorin::credentials
