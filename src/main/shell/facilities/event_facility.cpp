/*
 * Lets the page add and drop its listeners in the call's ListenerTable and send events through the
 * app handle. Each handler reads its arguments first and answers with the first error it meets, so
 * the table and the app are touched only once those arguments have been read.
 */
#include <memory>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// The page's event listeners, and events the page sends itself.
class EventFacility final : public TableFacility {
 public:
  EventFacility() : TableFacility("event") {
    on("listen", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto event = required_text(command, args, "event");
      if (!event) return reply(std::move(event).take_error());
      // The name is checked before it becomes a key of the table; a refused one leaves no entry
      // behind.
      if (auto valid = check_event_name(*event); !valid) return reply(std::move(valid).take_error());
      reply(json::Value(call.listeners.add(*event)));
    });
    on("unlisten", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto event = required_text(command, args, "event");
      if (!event) return reply(std::move(event).take_error());
      auto id = required_id(command, args, "eventId");
      if (!id) return reply(std::move(id).take_error());
      // A pair the table does not hold is ignored, so unlistening twice still answers null.
      call.listeners.remove(*event, *id);
      reply(json::Value(nullptr));
    });
    auto emit = [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto event = required_text(command, args, "event");
      if (!event) return reply(std::move(event).take_error());
      auto payload = member(command, args, "payload");
      if (!payload) return reply(std::move(payload).take_error());
      // A missing payload and an explicit null both go out as JSON null.
      auto sent = call.app.emit_page_event(*event, *payload != nullptr ? **payload : json::Value(nullptr));
      if (!sent) return reply(std::move(sent).take_error());
      reply(json::Value(nullptr));
    };
    on("emit", emit);
    // Same handler as emit: no target is read from the arguments.
    on("emit_to", emit);
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_event_facility() { return std::make_unique<EventFacility>(); }

}  // namespace quorin::shell
