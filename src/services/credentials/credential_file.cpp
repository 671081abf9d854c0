// The fallback store: one JSON file, readable and writable by its owner only, holding an object
// per entry kind from name to secret. Every change writes a new file beside it and renames it
// over the old one, so a reader never sees a partial file and a crash keeps the old content.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "main/json/json.hpp"
#include "main/platform/fd_write.hpp"
#include "main/types/utf8.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/directory/text.hpp"

namespace quorin::credentials {

namespace {

namespace fs = std::filesystem;

// Closes the descriptor and removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(fs::path target) : path_(target.string() + ".XXXXXX") {
    fd_ = ::mkstemp(path_.data());  // mode 0600, created exclusively
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_ && fd_ >= 0) ::unlink(path_.c_str());
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] Status commit(const fs::path& target) {
    if (::fsync(fd_) != 0) return err(text::os_error(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return err(text::os_error(errno));
    renamed_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool renamed_ = false;
};

class CredentialFile : public CredentialBackend {
 public:
  explicit CredentialFile(fs::path file) : file_(std::move(file)) {}

  [[nodiscard]] std::string description() const override {
    return "owner-only file " + text::path_text(file_);
  }

  Expected<std::optional<std::string>> read(const EntryKey& key) override {
    auto entries = load();
    if (!entries) return std::move(entries).take_error();
    const json::Value* kind = entries->find(kind_text(key.kind));
    const json::Value* secret = kind != nullptr ? kind->find(key.name) : nullptr;
    if (secret == nullptr || !secret->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(secret->as_string());
  }

  Status store(const EntryKey& key, std::string_view secret) override {
    auto entries = load();
    if (!entries) return std::move(entries).take_error();
    json::Value& kind = entries->as_object()[std::string(kind_text(key.kind))];
    if (!kind.is_object()) kind = json::Value(json::Object{});
    kind.as_object()[key.name] = json::Value(secret);
    return save(*entries);
  }

  Status remove(const EntryKey& key) override {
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
  // The file's object; an empty one when the file does not exist yet.
  Expected<json::Value> load() const {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return json::Value(json::Object{});
      return err(text::os_error(errno));
    }
    std::string content;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        ::close(fd);
        return err(text::os_error(error));
      }
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto parsed = json::parse(content);
    if (!parsed || !parsed->is_object()) {
      return err("The credential file " + text::path_text(file_) + " is damaged" +
                 (parsed ? std::string() : ": " + parsed.error()));
    }
    return parsed;
  }

  Status save(const json::Value& entries) const {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return err(text::os_error(ec.value()));
    TempFile temp(file_);
    if (temp.fd() < 0) return err(text::os_error(errno));
    if (const int error = platform::write_all(temp.fd(), json::to_string_pretty(entries)); error != 0) {
      return err(text::os_error(error));
    }
    return temp.commit(file_);
  }

  const fs::path file_;
};

}  // namespace

std::unique_ptr<CredentialBackend> open_credential_file(std::filesystem::path file) {
  return std::make_unique<CredentialFile>(std::move(file));
}

}  // namespace quorin::credentials
