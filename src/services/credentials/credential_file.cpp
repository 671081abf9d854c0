// The fallback store: one JSON file, readable and writable by its owner only, holding an object
// per entry kind from name to secret. Every change replaces the whole file.
//
// Every change reads and writes the file under the lock beside it (json::StoredFile), so that
// two processes of the program never write over each other's change. A writer killed in the
// middle of a change leaves its temporary copy of the file, secrets and all, beside it; the
// first use of the store removes such copies before anything else.

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/platform/whole_file.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/directory/text.hpp"

namespace quorin::credentials {

namespace {

namespace fs = std::filesystem;

class CredentialFile : public CredentialBackend {
 public:
  explicit CredentialFile(fs::path file)
      : file_(std::move(file)),
        stored_("credential file", file_.parent_path(), file_.filename(),
                // Owner-only whatever the file's mode was: one that someone opened up to others
                // is closed again as it takes new secrets.
                {0600, platform::ExistingMode::Replace, json::StoredFile::kMaxBytes}) {}

  [[nodiscard]] std::string description() const override {
    return "owner-only file " + directory::path_text(file_);
  }

  Expected<std::optional<std::string>> read(const EntryKey& key) override {
    remove_leftovers();
    // Every change renames a whole file into place: a read sees one whole version without a lock.
    std::string content;
    auto entries = parse(stored_.read_raw(content), content);
    if (!entries) return std::move(entries).take_error();
    return find(*entries, key);
  }

  Status store(const EntryKey& key, std::string_view secret) override {
    return change([&](json::Value& entries) {
      put(entries, key, secret);
      return true;
    });
  }

  Status remove(const EntryKey& key) override {
    return change([&](json::Value& entries) {
      auto& kinds = entries.as_object();
      auto kind = kinds.find(kind_text(key.kind));
      if (kind == kinds.end() || !kind->second.is_object() || kind->second.as_object().erase(key.name) == 0)
        return false;
      if (kind->second.as_object().empty()) kinds.erase(kind);
      return true;
    });
  }

  Expected<std::string> read_or_store(const EntryKey& key,
                                      const std::function<std::string()>& make) override {
    std::string secret;
    Status changed = change([&](json::Value& entries) {
      if (auto found = find(entries, key)) {
        secret = std::move(*found);
        return false;
      }
      secret = make();
      put(entries, key, secret);
      return true;
    });
    if (!changed) return std::move(changed).take_error();
    return secret;
  }

 private:
  void remove_leftovers() {
    if (std::exchange(swept_, true)) return;
    (void)platform::remove_leftover_temp_files(file_.parent_path(), file_.filename().native());
  }

  static std::optional<std::string> find(const json::Value& entries, const EntryKey& key) {
    const json::Value* kind = entries.find(kind_text(key.kind));
    const json::Value* secret = kind != nullptr ? kind->find(key.name) : nullptr;
    if (secret == nullptr || !secret->is_string()) return std::nullopt;
    return secret->as_string();
  }

  static void put(json::Value& entries, const EntryKey& key, std::string_view secret) {
    json::Value& kind = entries.as_object()[std::string(kind_text(key.kind))];
    if (!kind.is_object()) kind = json::Value(json::Object{});
    kind.as_object()[key.name] = json::Value(secret);
  }

  // Reads, changes and writes the file as one step for all processes of the program: under the
  // file's lock, which a writer of another process holds for its own read and write. `edit`
  // answers whether it changed anything; the file is written only then.
  template <class Edit>
  Status change(Edit&& edit) {
    remove_leftovers();
    auto locked = stored_.lock();
    if (!locked) return std::move(locked).take_error();
    std::string content;
    auto entries = parse(locked->read_raw(content), content);
    if (!entries) return std::move(entries).take_error();
    if (!edit(*entries)) return {};
    return locked->write(json::to_string_pretty(*entries));
  }

  // The file's object from what reading it gave; an empty one when the file does not exist
  // yet. Anything in its place but a regular file (a link, a FIFO) is refused, not followed.
  Expected<json::Value> parse(int read, const std::string& content) const {
    if (read == ENOENT) return json::Value(json::Object{});
    if (read != 0) return err(stored_.error_text(read));
    auto parsed = json::parse(content);
    if (!parsed || !parsed->is_object()) {
      return err("The credential file " + directory::path_text(file_) + " is damaged" +
                 (parsed ? std::string() : ": " + parsed.error()));
    }
    return parsed;
  }

  const fs::path file_;
  const json::StoredFile stored_;
  bool swept_ = false;
};

}  // namespace

std::unique_ptr<CredentialBackend> open_credential_file(std::filesystem::path file) {
  return std::make_unique<CredentialFile>(std::move(file));
}

}  // namespace quorin::credentials
