#include "modules/control/services/kiosk_control/kiosk_host_record.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/json/json.hpp"
#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/process_identity.hpp"

namespace quorin::kiosk {

namespace {

namespace fs = std::filesystem;

// A few notes of running hosts; a file larger than this is not one.
constexpr std::size_t kMaxRecordBytes = std::size_t{4} << 20;

json::Object read_record() {
  auto path = kiosk_host_record_path();
  std::string text;
  // A link or a FIFO in the record's place is not read (a FIFO would hold the kiosk up).
  if (!path || platform::read_own_file(*path, text, kMaxRecordBytes) != 0) return {};
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  return parsed->as_object();
}

void write_record(const json::Object& record) {
  auto path = kiosk_host_record_path();
  if (!path) return;
  std::error_code failed;
  fs::create_directories(path->parent_path(), failed);
  const int error = platform::replace_file_contents(*path, json::to_string_pretty(json::Value(record)));
  if (error != 0) platform::err_line("Failed to write kiosk host record: " + platform::os_error(error));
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
  json::Object record = read_record();
  record.insert_or_assign(std::string(nickname),
                          json::Value(json::Object{{"host", identity_value(*host)},
                                                   {"kiosk", identity_value(*kiosk)},
                                                   {"session", json::Value(listing->session)}}));
  write_record(record);
  return {};
}

void forget_kiosk_host(std::string_view nickname, std::uint32_t pid) {
  json::Object record = read_record();
  auto found = record.find(nickname);
  if (found == record.end()) return;
  const auto host = identity_at(found->second, "host");
  if (host && host->pid != pid) return;
  record.erase(found);
  write_record(record);
}

std::optional<LeftOverHost> take_left_over_kiosk_host(std::string_view nickname) {
  json::Object record = read_record();
  auto found = record.find(nickname);
  if (found == record.end()) return std::nullopt;
  const auto host = identity_at(found->second, "host");
  const auto kiosk = identity_at(found->second, "kiosk");
  // Another kiosk that still runs keeps its host, and its note.
  if (kiosk && kiosk->pid != platform::current_process_id() && process::is_running(*kiosk))
    return std::nullopt;
  // A session led from outside the program's process namespace reads as 0.
  const json::Value* noted_session = found->second.find("session");
  const std::uint64_t session = noted_session != nullptr ? noted_session->as_u64().value_or(~0ULL) : ~0ULL;
  record.erase(found);
  write_record(record);
  if (!host || session > 0xFFFFFFFFULL) return std::nullopt;
  return LeftOverHost{*host, static_cast<std::uint32_t>(session)};
}

}  // namespace quorin::kiosk
