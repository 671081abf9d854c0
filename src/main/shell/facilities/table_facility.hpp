#pragma once
// What the facilities share: a facility whose operations are a table from operation name to
// body, and the taking of a call's arguments with the wording of the application's own commands.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "main/shell/facilities/facility.hpp"

namespace quorin::shell {

// The script that sets the page's global object's `member` to `body`.
[[nodiscard]] std::string member_script(std::string_view member, std::string_view body);

// Argument errors use the same wording as the application's own commands.
[[nodiscard]] Error invalid_args(std::string_view command, std::string_view key, std::string_view message);

// The member under key; absent when the key is missing or null. Errors when the call carried
// bytes instead of an arguments object.
[[nodiscard]] Expected<const json::Value*> member(std::string_view command,
                                                  const std::optional<json::Value>& args,
                                                  std::string_view key);
[[nodiscard]] Expected<std::string> required_text(std::string_view command,
                                                  const std::optional<json::Value>& args,
                                                  std::string_view key);
[[nodiscard]] Expected<std::optional<std::string>> optional_text(std::string_view command,
                                                                 const std::optional<json::Value>& args,
                                                                 std::string_view key);
// The boolean `key` inside the object under object_key; false when either is absent.
[[nodiscard]] Expected<bool> optional_flag(std::string_view command, const std::optional<json::Value>& args,
                                           std::string_view object_key, std::string_view key);
[[nodiscard]] Expected<std::uint64_t> required_id(std::string_view command,
                                                  const std::optional<json::Value>& args,
                                                  std::string_view key);

// A facility whose operations are a table from operation name to body.
class TableFacility : public FacilityLayer {
 public:
  using Body =
      std::function<void(FacilityCall&, std::string_view command, const std::optional<json::Value>&, Reply&)>;
  explicit TableFacility(std::string_view name) : name_(name) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  bool call(FacilityCall& call, std::string_view operation, const std::optional<json::Value>& args,
            Reply& reply) override {
    auto it = bodies_.find(operation);
    if (it == bodies_.end()) return false;
    const std::string command =
        std::string(kFacilityPrefix) + std::string(name_) + "|" + std::string(operation);
    it->second(call, command, args, reply);
    return true;
  }

 protected:
  void on(std::string_view operation, Body body) { bodies_.emplace(std::string(operation), std::move(body)); }

 private:
  std::string_view name_;
  std::map<std::string, Body, std::less<>> bodies_;
};

}  // namespace quorin::shell
