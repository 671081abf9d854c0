#include <memory>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// The window shell's own version, answered by "plugin:app|shell_version".
constexpr std::string_view kShellVersion = "0.1.0";

// The application's identity.
class AppFacility final : public TableFacility {
 public:
  AppFacility() : TableFacility("app") {
    on("name", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(call.context.product_name));
    });
    on("version", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(call.context.package.version.text()));
    });
    on("identifier", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(call.context.identifier));
    });
    on("shell_version",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(kShellVersion)); });
    // Installed from an archive of the program's tree, not from a system package.
    on("bundle_type",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(nullptr)); });
    // The application-level events these stand for (a mobile back button) never occur here.
    on("register_listener",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(nullptr)); });
    on("remove_listener",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(nullptr)); });
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_app_facility() { return std::make_unique<AppFacility>(); }

}  // namespace quorin::shell
