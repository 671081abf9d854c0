// Each REFUSED case is an event or payload that the event table lacks: built with
// -DREFUSED=<case>, the file must not compile, and the compiler must say why. Without REFUSED it
// compiles, so a refusal is the case's own. event_refusals.sh builds every case.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/handle/app_handle.hpp"
#include "core/handle/events.hpp"
#include "core/models/setup_records.hpp"

namespace quorin {

// A record with a field ("reason") that the setup progress events lack.
struct Stray {
  std::string step;
  std::string reason;
};
template <>
struct json::Record<Stray> {
  static constexpr std::string_view name = "Stray";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields =
      std::make_tuple(json::field("step", &Stray::step), json::field("reason", &Stray::reason));
};

void send_some(AppHandle& app) {
  app.emit(events::kSetupProgress, SetupProgress{"venv", "started", std::nullopt});
  app.emit(events::kRobotStopError, {{"nickname", json::Value("arm1")}, {"error", json::Value("gone")}});
  app.emit(events::kTeleopLog, std::string("[arm1] up"));
#if REFUSED == 1  // a name the table lacks
  static constexpr events::Event<events::Text> kRobotStopped{"robot-stopped"};
  app.emit(kRobotStopped, std::string("stopped"));
#elif REFUSED == 2  // a key the event lacks
  app.emit(events::kRobotStopError, {{"nickname", json::Value("arm1")}, {"reason", json::Value("gone")}});
#elif REFUSED == 3  // an object for a text event
  app.emit(events::kTeleopLog, {{"line", json::Value("up")}});
#elif REFUSED == 4  // a text for an object event
  app.emit(events::kRobotStopError, std::string("stopped"));
#elif REFUSED == 5  // a wider event from a narrower one: the exit monitor's shape lacks "pid"
  const events::Event<events::Keys<"exit_code", "message", "nickname", "pid"> > wide =
      events::kTeleopProcessShutdown;
  (void)wide;
#elif REFUSED == 6  // a key set on a payload after its making
  events::PayloadOf<events::kKioskPairingOpen> payload;
  payload.set("sourc", json::Value("desktop_pairing"));
#elif REFUSED == 7  // a record with a field the event lacks
  app.emit(events::kSetupProgress, Stray{"venv", "gone"});
#endif
}

}  // namespace quorin
