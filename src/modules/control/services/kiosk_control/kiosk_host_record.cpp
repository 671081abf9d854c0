#include "modules/control/services/kiosk_control/kiosk_host_record.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "core/types/nickname.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/process_identity.hpp"

namespace quorin::kiosk {

namespace {

namespace fs = std::filesystem;

// The record, changed by one kiosk at a time: each change reads, changes and writes it under the
// file's lock, so that a kiosk beside another (two kiosks without a session bus) keeps the
// other's notes. A link, a FIFO or another user's file in its place is refused by name.
Expected<json::StoredFile> record_file() {
  auto path = kiosk_host_record_path();
  if (!path) return std::move(path).take_error();
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return json::StoredFile("kiosk host record", *cache, path->lexically_relative(*cache));
}

// The record held under its lock; a damaged record reads as empty (its notes are only hints for
// ending what a killed kiosk left), a refused one as none.
std::optional<json::Object> record_in(const json::StoredFile::Locked& locked) {
  auto text = locked.read();
  if (!text) {
    platform::err_line("Failed to read kiosk host record: " + text.error());
    return std::nullopt;
  }
  if (!*text) return json::Object{};
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return json::Object{};
  return parsed->as_object();
}

// Changes the record under its lock: `change` answers whether it changed anything to write.
template <class Change>
void change_record(Change&& change) {
  auto file = record_file();
  if (!file) return;
  auto locked = file->lock();
  if (!locked) {
    platform::err_line("Failed to write kiosk host record: " + locked.error());
    return;
  }
  std::optional<json::Object> record = record_in(*locked);
  if (!record || !change(*record)) return;
  if (auto written = locked->write(json::to_string_pretty(json::Value(*record))); !written)
    platform::err_line("Failed to write kiosk host record: " + written.error());
}

std::uint64_t number_at(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  return value != nullptr ? value->as_u64().value_or(0) : 0;
}

std::string text_at(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

json::Value identity_value(const process::ProcessIdentity& identity) {
  return json::Value(json::Object{{"boot_id", json::Value(identity.boot_id)},
                                  {"pid", json::Value(identity.pid)},
                                  {"start_ticks", json::Value(identity.start_ticks)}});
}

std::optional<process::ProcessIdentity> identity_at(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const std::uint64_t pid = number_at(*value, "pid");
  if (pid == 0 || pid > 0xFFFFFFFFULL) return std::nullopt;
  return process::ProcessIdentity{static_cast<std::uint32_t>(pid), number_at(*value, "start_ticks"),
                                  text_at(*value, "boot_id")};
}

}  // namespace

Expected<fs::path> kiosk_host_record_path() {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return *cache / "kiosk_host" / "hosts.json";
}

Status record_kiosk_host(std::string_view nickname, std::uint32_t pid) {
  const auto host = process::identify_process(pid);
  const auto listing = process::read_process_listing(pid);
  const auto kiosk = process::identify_process(platform::current_process_id());
  if (!host || !listing || !kiosk) return err("the host's process cannot be read");
  change_record([&](json::Object& record) {
    record.insert_or_assign(std::string(bare_nickname(nickname)),
                            json::Value(json::Object{{"host", identity_value(*host)},
                                                     {"kiosk", identity_value(*kiosk)},
                                                     {"session", json::Value(listing->session)}}));
    return true;
  });
  return {};
}

void forget_kiosk_host(std::string_view nickname, std::uint32_t pid) {
  change_record([&](json::Object& record) {
    auto found = record.find(bare_nickname(nickname));
    if (found == record.end()) return false;
    const auto host = identity_at(found->second, "host");
    if (host && host->pid != pid) return false;
    record.erase(found);
    return true;
  });
}

std::optional<LeftOverHost> take_left_over_kiosk_host(std::string_view nickname) {
  std::optional<LeftOverHost> taken;
  change_record([&](json::Object& record) {
    auto found = record.find(bare_nickname(nickname));
    if (found == record.end()) return false;
    const auto host = identity_at(found->second, "host");
    const auto kiosk = identity_at(found->second, "kiosk");
    // Another kiosk that still runs keeps its host, and its note.
    if (kiosk && kiosk->pid != platform::current_process_id() && process::is_running(*kiosk)) return false;
    // A session led from outside the program's process namespace reads as 0.
    const json::Value* noted_session = found->second.find("session");
    const std::uint64_t session = noted_session != nullptr ? noted_session->as_u64().value_or(~0ULL) : ~0ULL;
    record.erase(found);
    if (host && session <= 0xFFFFFFFFULL) taken = LeftOverHost{*host, static_cast<std::uint32_t>(session)};
    return true;
  });
  return taken;
}

}  // namespace quorin::kiosk
