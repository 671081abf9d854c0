/*
 * Settles on one backend at the first use and passes the store's calls to it. The public methods
 * wrap their work in a lambda for serialised, which takes the mutex within a time bound and only
 * then asks backend_locked for the backend, so choosing it and using it happen under the same
 * lock. Failures come back as error values, even when no backend can be had.
 */
#include "services/credentials/credential_store.hpp"

#include <unistd.h>

#include <type_traits>
#include <utility>

#include "core/platform/console.hpp"
#include "core/platform/file_lock.hpp"
#include "core/platform/platform.hpp"

namespace quorin::credentials {

namespace {

constexpr std::string_view kFileName = "credentials.json";

// Where neither a Secret Service nor an application data folder can be had.
class UnavailableBackend : public CredentialBackend {
 public:
  explicit UnavailableBackend(std::string reason) : reason_(std::move(reason)) {}
  [[nodiscard]] std::string description() const override { return "none"; }
  // The inherited read_or_store starts with this read, so it fails with the same reason and never
  // runs make().
  Expected<std::optional<std::string>> read(const EntryKey&) override { return err(reason_); }
  Status store(const EntryKey&, std::string_view) override { return err(reason_); }
  Status remove(const EntryKey&) override { return err(reason_); }

 private:
  std::string reason_;
};

struct Choice {
  std::unique_ptr<CredentialBackend> backend;
  std::string line;  // the one line on standard error that names it
};

// Tries the Secret Service, then the file, and falls back to UnavailableBackend, so the returned
// backend is never null. The reason for passing over the service is kept in the line.
Choice choose_backend() {
  auto service = open_secret_service();
  if (service) {
    Choice chosen{std::move(service).value(), ""};
    chosen.line = "Credential store: " + chosen.backend->description();
    return chosen;
  }
  const std::string why = "no Secret Service answered: " + service.error();
  auto file = default_credential_file();
  if (!file) {
    return Choice{
        std::make_unique<UnavailableBackend>("No credential store (" + why + "; no application data folder)"),
        "Credential store: none (" + why + "; no application data folder)"};
  }
  Choice chosen{open_credential_file(std::move(*file)), ""};
  chosen.line = "Credential store: " + chosen.backend->description() + " (" + why + ")";
  return chosen;
}

}  // namespace

EntryKey robot_password_entry(std::string_view nickname) {
  return EntryKey{EntryKind::RobotPassword, std::string(nickname)};
}

EntryKey robot_password_before_write_entry(std::string_view nickname) {
  return EntryKey{EntryKind::RobotPasswordBeforeWrite, std::string(nickname)};
}

// These texts are part of where an entry is stored: changing one makes entries saved under the old
// text impossible to find. They must stay NUL-terminated literals, since the Secret Service
// backend passes data() on as a C string.
std::string_view kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::RobotPassword:
      return "robot-password";
    case EntryKind::PageKey:
      return "page-secret-key";
    case EntryKind::RobotPasswordBeforeWrite:
      return "robot-password-before-write";
  }
  return "unknown";
}

std::optional<std::filesystem::path> default_credential_file() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::nullopt;
  return *folder / kFileName;
}

CredentialStore::CredentialStore(std::unique_ptr<CredentialBackend> backend) : backend_(std::move(backend)) {}

// The caller must hold mutex_, which guards both the null test and the assignment. A backend given
// to the constructor skips the choice and its line on standard error; an UnavailableBackend, once
// chosen, is kept like the others.
CredentialBackend& CredentialStore::backend_locked() {
  if (!backend_) {
    Choice chosen = choose_backend();
    platform::err_line(chosen.line);
    backend_ = std::move(chosen.backend);
  }
  return *backend_;
}

template <class Call>
auto CredentialStore::serialised(Call&& call) -> std::invoke_result_t<Call, CredentialBackend&> {
  using Answer = std::invoke_result_t<Call, CredentialBackend&>;
  // Each call's own waits are bounded (the file's lock, the service's calls), so a call that
  // cannot start within the file lock's bound waits behind a queue or a store that hangs.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(platform::FileLock::kWaitBound)) {
    // The mutex is private to this process, so the holder named in the message is the process
    // itself.
    return Answer(err("The credential store is busy: " + platform::FileLock::held_text("it", ::getpid())));
  }
  return call(backend_locked());
}

Expected<std::optional<std::string>> CredentialStore::read(const EntryKey& key) {
  return serialised([&](CredentialBackend& backend) { return backend.read(key); });
}

Status CredentialStore::store(const EntryKey& key, std::string_view secret) {
  return serialised([&](CredentialBackend& backend) { return backend.store(key, secret); });
}

Status CredentialStore::remove(const EntryKey& key) {
  return serialised([&](CredentialBackend& backend) { return backend.remove(key); });
}

Expected<std::string> CredentialBackend::read_or_store(const EntryKey& key,
                                                       const std::function<std::string()>& make) {
  // A failed read ends here and is not taken for a missing entry; otherwise a passing error could
  // replace an existing secret with a new one.
  auto found = read(key);
  if (!found) return std::move(found).take_error();
  if (*found) return std::move(**found);
  std::string secret = make();
  if (Status stored = store(key, secret); !stored) return std::move(stored).take_error();
  return secret;
}

Expected<std::string> CredentialStore::read_or_store(const EntryKey& key,
                                                     const std::function<std::string()>& make) {
  // The backend's own override runs, with the mutex held throughout. make() must therefore not
  // call this store: the mutex is not recursive.
  return serialised([&](CredentialBackend& backend) { return backend.read_or_store(key, make); });
}

}  // namespace quorin::credentials
