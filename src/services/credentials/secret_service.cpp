// The Secret Service backend through libsecret. Items go to the default collection, labelled
// for the keyring's own user interface, with the attributes application, kind and name.

#include <libsecret/secret.h>

#include <utility>

#include "core/platform/file_lock.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/directory/text.hpp"

namespace quorin::credentials {

namespace {

const SecretSchema kSchema = {
    "QuorinStudio.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::string message_of(const GError* error) { return error != nullptr ? error->message : "unknown error"; }

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The attribute values point into key and the application id, which outlive the table.
Attributes attributes_of(const EntryKey& key) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("application"),
                      const_cast<char*>(platform::kAppIdentifier.data()));
  g_hash_table_insert(table.get(), const_cast<char*>("kind"), const_cast<char*>(kind_text(key.kind).data()));
  g_hash_table_insert(table.get(), const_cast<char*>("name"), const_cast<char*>(key.name.c_str()));
  return table;
}

std::string label_of(const EntryKey& key) {
  switch (key.kind) {
    case EntryKind::RobotPassword:
      return "Quorin Studio robot password: " + key.name;
    case EntryKind::PageKey:
      return "Quorin Studio key for the page's secrets";
    case EntryKind::RobotPasswordBeforeWrite:
      return "Quorin Studio robot password kept during a write: " + key.name;
  }
  return "Quorin Studio";
}

class SecretServiceBackend : public CredentialBackend {
 public:
  explicit SecretServiceBackend(SecretService* service) : service_(service) {}
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;
  ~SecretServiceBackend() override { g_object_unref(service_); }

  [[nodiscard]] std::string description() const override { return "Secret Service"; }

  Expected<std::optional<std::string>> read(const EntryKey& key) override {
    g_autoptr(GError) error = nullptr;
    const Attributes attributes = attributes_of(key);
    SecretValue* value = secret_service_lookup_sync(service_, &kSchema, attributes.get(), nullptr, &error);
    if (error != nullptr) return err(message_of(error));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> secret(std::string(bytes, length));
    secret_value_unref(value);
    return secret;
  }

  Status store(const EntryKey& key, std::string_view secret) override {
    g_autoptr(GError) error = nullptr;
    const Attributes attributes = attributes_of(key);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = label_of(key);
    const gboolean stored =
        secret_service_store_sync(service_, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return err(message_of(error));
    return {};
  }

  Status remove(const EntryKey& key) override {
    g_autoptr(GError) error = nullptr;
    const Attributes attributes = attributes_of(key);
    // False without an error when nothing matched.
    if (!secret_service_clear_sync(service_, &kSchema, attributes.get(), nullptr, &error) &&
        error != nullptr) {
      return err(message_of(error));
    }
    return {};
  }

  // The service's own calls leave a gap between the read and the store, in which another
  // process of the program could store a second secret: the lock of the fallback file in the
  // application data folder closes it between the program's processes.
  Expected<std::string> read_or_store(const EntryKey& key,
                                      const std::function<std::string()>& make) override {
    platform::FileLock lock;
    if (auto file = default_credential_file()) {
      if (const int e = lock.lock(*file); e == platform::kLockHeld) {
        return err("The credential store is busy: " +
                   platform::FileLock::held_text("the page key", lock.holder()));
      } else if (e != 0) {
        return err("The lock file " + directory::path_text(platform::FileLock::lock_file_of(*file)) +
                   " cannot be opened: " + platform::file_error_text(e));
      }
    }
    return CredentialBackend::read_or_store(key, make);
  }

 private:
  SecretService* const service_;
};

}  // namespace

Expected<std::unique_ptr<CredentialBackend>> open_secret_service() {
  g_autoptr(GError) error = nullptr;
  // Opening a session is a round trip to the service: it fails at once when no process owns
  // or can be started for the Secret Service name.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return err(message_of(error));
  if (error != nullptr) {
    g_object_unref(service);
    return err(message_of(error));
  }
  // Without a default collection the first store would wait for a prompt to create one, which a
  // session with no keyring of its own (a bus started on demand) never answers.
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection == nullptr) {
    g_object_unref(service);
    return err(error != nullptr ? message_of(error)
                                : std::string("the Secret Service has no default collection"));
  }
  g_object_unref(collection);
  // The bus going away later must fail the store's calls, not end the program.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service)),
                                      FALSE);
  return std::unique_ptr<CredentialBackend>(std::make_unique<SecretServiceBackend>(service));
}

}  // namespace quorin::credentials
