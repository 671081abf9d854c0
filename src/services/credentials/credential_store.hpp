#pragma once
// The per-user credential store: robots' login passwords and the key that protects the page's
// secrets. It is the Secret Service over D-Bus (what GNOME Keyring, KWallet and KeePassXC
// serve) when one answers on the session bus, and otherwise an owner-only file (mode 0600) in
// the application data folder. The store is chosen at its first use and named once on
// standard error; it stays the same for the life of the object.
//
// Every entry is keyed by the application id, its kind and its name (a robot's nickname).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"

namespace quorin::credentials {

// RobotPasswordBeforeWrite keeps a robot's password stored before a write of its remote
// configuration changes it, until the write is whole or undone.
enum class EntryKind { RobotPassword, PageKey, RobotPasswordBeforeWrite };

struct EntryKey {
  EntryKind kind;
  std::string name;
};

// The entry of a robot's login password.
[[nodiscard]] EntryKey robot_password_entry(std::string_view nickname);
// The entry that keeps a robot's password stored before a write that changes it.
[[nodiscard]] EntryKey robot_password_before_write_entry(std::string_view nickname);

// The kind's text in the store's attributes and in the fallback file.
[[nodiscard]] std::string_view kind_text(EntryKind kind);

// One place where entries live. Errors are the underlying system's or library's own text.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // How the store names itself on standard error.
  [[nodiscard]] virtual std::string description() const = 0;
  // The secret, or none when the entry does not exist.
  [[nodiscard]] virtual Expected<std::optional<std::string>> read(const EntryKey& key) = 0;
  // Creates or replaces the entry.
  [[nodiscard]] virtual Status store(const EntryKey& key, std::string_view secret) = 0;
  // Removes the entry; removing one that does not exist succeeds.
  [[nodiscard]] virtual Status remove(const EntryKey& key) = 0;
  // The entry's secret; when there is none, make() is stored and answered. This default reads,
  // then stores; a backend shared with other processes makes the two one step for all of them,
  // so that every process of the program gets the same secret.
  [[nodiscard]] virtual Expected<std::string> read_or_store(const EntryKey& key,
                                                            const std::function<std::string()>& make);
};

// The Secret Service of the session bus, or the reason why none answered.
[[nodiscard]] Expected<std::unique_ptr<CredentialBackend>> open_secret_service();
// The owner-only file; it is created at the first store.
[[nodiscard]] std::unique_ptr<CredentialBackend> open_credential_file(std::filesystem::path file);
// "credentials.json" in the application data folder.
[[nodiscard]] std::optional<std::filesystem::path> default_credential_file();

// The store the commands use, one per process, registered with the shared application state.
// Safe to use from any thread: calls are serialised.
class CredentialStore {
 public:
  // Chooses the Secret Service or the fallback file at the first call.
  CredentialStore() = default;
  // Uses the given backend from the start.
  explicit CredentialStore(std::unique_ptr<CredentialBackend> backend);

  [[nodiscard]] Expected<std::optional<std::string>> read(const EntryKey& key);
  [[nodiscard]] Status store(const EntryKey& key, std::string_view secret);
  [[nodiscard]] Status remove(const EntryKey& key);
  // The entry's secret; when there is none, make() is stored first and answered. Nothing else
  // reaches the store in between, from this process or another one of the program, so every
  // caller gets the same secret.
  [[nodiscard]] Expected<std::string> read_or_store(const EntryKey& key,
                                                    const std::function<std::string()>& make);

 private:
  CredentialBackend& backend_locked();
  // Runs the call on the backend, one call at a time; a call that waits for the one before it
  // beyond a bound is answered as busy.
  template <class Call>
  auto serialised(Call&& call) -> std::invoke_result_t<Call, CredentialBackend&>;

  std::timed_mutex mutex_;
  std::unique_ptr<CredentialBackend> backend_;
};

}  // namespace quorin::credentials
