#include "modules/control/services/configuration/config_service.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/json/record_file.hpp"
#include "core/platform/platform.hpp"
#include "services/directory/runtime_dirs.hpp"

namespace quorin::configuration {

namespace {

constexpr std::string_view kParseConfigFailed = "Failed to parse config file: ";

// A robot's file, below the lerobot cache folder that holds the robot's own folder.
Expected<json::StoredFile> robot_file(Expected<std::filesystem::path> path) {
  if (!path) return std::move(path).take_error();
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return json::StoredFile("config file", *cache, path->lexically_relative(*cache));
}

// The robot's password in the store made what `config` holds: stored, or removed for an empty
// one; nothing when it holds that already.
Status put_password(std::string_view nickname, const std::optional<std::string>& before,
                    std::string_view password, credentials::CredentialStore& store) {
  const auto entry = credentials::robot_password_entry(nickname);
  if (password.empty()) return before ? store.remove(entry) : Status{};
  if (before && *before == password) return {};
  return store.store(entry, password);
}

// The note beside a robot's file of a write that changes its password, from before the password
// changes until the write is whole or undone: whether a password was stored before (kept meanwhile
// in the store's entry of a password before a write) and which file the name held before the write
// (none, or its device and inode). It holds no secret.
Expected<json::StoredFile> write_note(const json::StoredFile& file) {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  auto relative = file.path().lexically_relative(*cache);
  relative += ".write-note";
  return json::StoredFile("write note", *cache, relative, {.mode = 0600});
}

std::string note_text(bool had_password, int status, const struct stat& before) {
  json::Object note;
  note["had_password"] = had_password;
  if (status == 0) {
    note["file_device"] = static_cast<std::uint64_t>(before.st_dev);
    note["file_inode"] = static_cast<std::uint64_t>(before.st_ino);
  }
  return json::to_string(json::Value(std::move(note)));
}

// Finishes, under the robot's file lock, a write that a killed program left half done: when its
// file was renamed in, the write is whole and only the kept password goes; when not, the password
// stored before is put back (or the new robot's removed). Then the note goes, last.
Status finish_interrupted_write(std::string_view nickname, const json::StoredFile& file,
                                const json::StoredFile::Locked& held, const json::StoredFile& note_file,
                                credentials::CredentialStore& store) {
  auto text = note_file.read();
  if (!text) return std::move(text).take_error();
  if (!*text) return {};
  auto note = json::parse(**text);
  const json::Value* had = note ? note->find("had_password") : nullptr;
  if (had == nullptr || !had->is_bool()) {
    return err("The note " + note_file.path().string() + " of an interrupted write cannot be read");
  }
  const json::Value* device = note->find("file_device");
  const json::Value* inode = note->find("file_inode");
  struct stat now {};
  const int present = file.status(now);
  if (present != 0 && present != ENOENT) return err(file.error_text(present));
  bool renamed = false;
  if (device != nullptr && inode != nullptr && device->as_u64() && inode->as_u64()) {
    renamed = present == 0 && (now.st_dev != *device->as_u64() || now.st_ino != *inode->as_u64());
  } else {
    renamed = present == 0;
  }
  const auto kept_entry = credentials::robot_password_before_write_entry(nickname);
  if (!renamed) {
    const auto entry = credentials::robot_password_entry(nickname);
    if (had->as_bool()) {
      // The kept password goes only once it is back (or never left): none means that is done.
      auto kept = store.read(kept_entry);
      if (!kept) return std::move(kept).take_error();
      if (*kept) {
        if (Status put = store.store(entry, **kept); !put) return put;
      }
    } else if (Status removed = store.remove(entry); !removed) {
      return removed;
    }
    (void)held.remove_leftovers();
  }
  if (Status removed = store.remove(kept_entry); !removed) return removed;
  auto locked = note_file.lock();
  if (!locked) return std::move(locked).take_error();
  return locked->remove();
}

// Writes the record as the robot's file, under its lock, and its password into the store, as one
// change: the file is written beside its name first (where a full disk fails it), then the password
// is changed, then the file is renamed into place; a rename that fails puts the password back as it
// was. Whatever fails, the file and the password stay as they were acknowledged before, and the
// error says what failed. A change of the password is noted beside the file first, with the
// password before kept in the store, so that a program killed at any step leaves what the next
// read or write of the robot finishes or undoes (finish_interrupted_write).
Status write_with_password(std::string_view nickname, const json::StoredFile& file,
                           const json::StoredFile& note_file, const json::StoredFile::Locked& locked,
                           const RemoteConfig& config, credentials::CredentialStore& store) {
  const auto entry = credentials::robot_password_entry(nickname);
  auto before = store.read(entry);
  if (!before) return err("The robot's password cannot be read from the credential store: " + before.error());
  const bool changes = config.password.empty() ? before->has_value() : *before != config.password;
  // The record's pretty form is the file form, which holds "" for the password.
  const std::string bytes = json::to_string_pretty(config);
  if (!changes) return locked.write(bytes);
  const auto kept_entry = credentials::robot_password_before_write_entry(nickname);
  {
    struct stat old_file {};
    const int present = file.status(old_file);
    if (present != 0 && present != ENOENT) return err(file.error_text(present));
    auto note = note_file.lock();
    if (!note) return std::move(note).take_error();
    if (Status noted = note->write(note_text(before->has_value(), present, old_file)); !noted) return noted;
  }
  auto drop_note = [&]() -> Status {
    if (Status removed = store.remove(kept_entry); !removed) return removed;
    auto note = note_file.lock();
    if (!note) return std::move(note).take_error();
    return note->remove();
  };
  if (*before) {
    if (Status kept = store.store(kept_entry, **before); !kept) {
      (void)drop_note();
      return err("The robot's password cannot be stored in the credential store: " + kept.error());
    }
  }
  bool changed = false;
  Status written = locked.write(bytes, [&]() -> Status {
    if (Status put = put_password(nickname, *before, config.password, store); !put) {
      return err("The robot's password cannot be stored in the credential store: " + put.error());
    }
    changed = true;
    return {};
  });
  if (written || !changed) {
    // The write is whole (or nothing changed); a note that stays is finished at the next use.
    (void)drop_note();
    return written;
  }
  Status undone =
      put_password(nickname, config.password.empty() ? std::nullopt : std::optional(config.password),
                   before->value_or(""), store);
  if (!undone) {
    // The note stays: the next read or write of the robot puts the password back.
    return err(written.error() + "; the password stored before could not be put back: " + undone.error());
  }
  (void)drop_note();
  return written;
}

}  // namespace

Config default_config() {
  Config config;
  config.leader_arms.emplace("main", Arm{"COM18"});
  config.follower_arms.emplace("main", Arm{"COM21"});
  config.cameras.emplace("main", Camera{"opencv", 0, 30, 640, 480, "rgb"});
  return config;
}

RemoteConfig default_remote_config(std::optional<std::string_view> default_password) {
  RemoteConfig config;
  config.remote_ip = "";
  config.remote_port = "22";
  config.username = "kestrova";
  config.password = std::string(default_password.value_or(""));
  config.left_arm_port = std::string(platform::default_left_arm_port());
  config.right_arm_port = std::string(platform::default_right_arm_port());
  config.keyboard = "keyboard";
  config.fps = 30;
  return config;
}

std::optional<std::string> default_robot_password_setting() {
  const char* value = std::getenv("KESTROVA_DEFAULT_ROBOT_PASSWORD");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Expected<Config> read_config(std::string_view nickname) {
  auto file = robot_file(directory::get_config_path(nickname));
  if (!file) return std::move(file).take_error();
  return json::read_or_create_record_file<Config>(*file, kParseConfigFailed, default_config);
}

Status write_config(std::string_view nickname, const Config& config) {
  auto file = robot_file(directory::get_config_path(nickname));
  if (!file) return std::move(file).take_error();
  return json::write_record_file(*file, config);
}

Expected<RemoteConfig> read_remote_config(std::string_view nickname,
                                          std::optional<std::string_view> default_password,
                                          credentials::CredentialStore& store) {
  auto file = robot_file(directory::get_remote_config_path(nickname));
  if (!file) return std::move(file).take_error();
  auto locked = file->lock();
  if (!locked) return std::move(locked).take_error();
  auto note = write_note(*file);
  if (!note) return std::move(note).take_error();
  if (Status finished = finish_interrupted_write(nickname, *file, *locked, *note, store); !finished) {
    return std::move(finished).take_error();
  }
  auto text = locked->read();
  if (!text) return std::move(text).take_error();
  RemoteConfig config;
  if (*text) {
    auto decoded = json::decode_record<RemoteConfig>(**text, kParseConfigFailed);
    if (!decoded) return decoded;
    config = std::move(decoded).value();
  } else {
    config = default_remote_config(default_password);
    if (config.password.empty()) {
      // An empty default leaves whatever password the store holds for the nickname.
      if (Status written = locked->write(json::to_string_pretty(config)); !written)
        return std::move(written).take_error();
    } else if (Status written = write_with_password(nickname, *file, *note, *locked, config, store);
               !written) {
      return std::move(written).take_error();
    }
  }
  if (!config.password.empty()) return config;
  auto stored = store.read(credentials::robot_password_entry(nickname));
  if (!stored) return std::move(stored).take_error();
  config.password = std::move(*stored).value_or("");
  return config;
}

Status write_remote_config(std::string_view nickname, const RemoteConfig& config,
                           credentials::CredentialStore& store) {
  auto file = robot_file(directory::get_remote_config_path(nickname));
  if (!file) return std::move(file).take_error();
  auto locked = file->lock();
  if (!locked) return std::move(locked).take_error();
  auto note = write_note(*file);
  if (!note) return std::move(note).take_error();
  if (Status finished = finish_interrupted_write(nickname, *file, *locked, *note, store); !finished)
    return finished;
  return write_with_password(nickname, *file, *note, *locked, config, store);
}

}  // namespace quorin::configuration
