/*
 * Lets the page give up an object it holds by number, dropping the table's share of it.
 */
#include <memory>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// Closing what the page holds by number.
class ResourcesFacility final : public TableFacility {
 public:
  ResourcesFacility() : TableFacility("resources") {
    on("close", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto id = required_id(command, args, "rid");
      if (!id) return reply(std::move(id).take_error());
      // An unknown id is an error, not a silent success: closing id 7 twice answers null first and
      // "resource id 7 is invalid" the second time.
      if (!call.resources.close(*id)) return reply(err("resource id " + std::to_string(*id) + " is invalid"));
      reply(json::Value(nullptr));
    });
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_resources_facility() { return std::make_unique<ResourcesFacility>(); }

}  // namespace quorin::shell
