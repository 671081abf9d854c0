/*
 * Ends or restarts the program at the page's request through the app handle. Both handlers answer
 * first and act second, so the reply is handed over before the shutdown is asked for.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// Process control

class ProcessFacility final : public TableFacility {
 public:
  ProcessFacility() : TableFacility("process") {
    on("exit", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto code = member(command, args, "code");
      if (!code) return reply(std::move(code).take_error());
      // Stays 0 when the code is missing or null.
      std::int64_t status = 0;
      if (*code != nullptr) {
        // The range is checked on the 64-bit value before the cast to int. 4294967296 is refused
        // here; cut down to 32 bits it would have become 0, a success code.
        auto number = (*code)->is_integer() ? (*code)->as_i64() : std::nullopt;
        if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
            *number > std::numeric_limits<std::int32_t>::max()) {
          return reply(invalid_args(command, "code", "expected an i32 exit code"));
        }
        status = *number;
      }
      reply(json::Value(nullptr));
      call.app.exit(static_cast<int>(status));
    });
    on("restart", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(nullptr));
      call.app.restart();
    });
  }

  [[nodiscard]] std::string page_script() const override {
    return member_script("process", R"JS({
    exit: (code = 0) => api.invoke("plugin:process|exit", { code }),
    relaunch: () => api.invoke("plugin:process|restart", {}),
  })JS");
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_process_facility() { return std::make_unique<ProcessFacility>(); }

}  // namespace quorin::shell
