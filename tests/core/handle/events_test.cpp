/*
 * Checks the table of named events and the text each emitted event becomes. The tests send events
 * through a RecordingApp and compare event_texts(), where an event shows as its name, a space and
 * compact JSON, in the order sent. One comparison therefore covers names, payload shapes and order
 * together.
 */
#include "core/handle/events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/models/setup_records.hpp"
#include "support/recording_app.hpp"

namespace quorin {
namespace {

TEST(EventTableTest, NamesAreSpelledOnce) {
  std::set<std::string_view> names;
  // insert answers false in second for a name already in the set, so a repeated name fails and is
  // printed.
  for (const auto& event : events::kEvents) EXPECT_TRUE(names.insert(event.name).second) << event.name;
}

TEST(EventTableTest, AnEventGoesOutUnderItsNameWithThePayloadOfItsShape) {
  testing_support::RecordingApp app;
  // The keys are given as nickname, error but recorded as error, nickname: a payload built from
  // pairs goes out sorted.
  app.emit(events::kRobotStopError, {{"nickname", json::Value("arm1")}, {"error", json::Value("gone")}});
  app.emit(events::kTeleopLog, "[arm1] up");
  app.emit(events::kKioskPairingPaused, {});
  events::PayloadOf<events::kAiModelDownloadProgress> progress{{"repoId", json::Value("a/b")}};
  // Setting a key again replaces its value, so the recorded payload holds status once, as
  // completed.
  progress.set("status", json::Value("downloading")).set("status", json::Value("completed"));
  app.emit(events::kAiModelDownloadProgress, std::move(progress));
  // The kiosk host's stop event, as the exit monitor sends it: the keys it fills of the event's.
  const events::Event<events::ExitKeys> ended = events::kKioskHostStopSuccess;
  app.emit(ended, {{"exit_code", json::Value(3)}});
  // A record goes out in its own field order (an absent message as null), not sorted.
  app.emit(events::kSetupProgress, SetupProgress{"venv", "started", std::nullopt});
  app.emit(events::kKioskSetupProgress, SetupProgress{"pull", "error", "offline"});
  EXPECT_EQ(app.event_texts(),
            (std::vector<std::string>{
                R"(robot-stop-error {"error":"gone","nickname":"arm1"})",
                R"(teleop-log "[arm1] up")",
                R"(kiosk-pairing-paused {})",
                R"(ai-model-download-progress {"repoId":"a/b","status":"completed"})",
                R"(kiosk-host-stop-success {"exit_code":3})",
                R"(setup:progress {"step":"venv","status":"started","message":null})",
                R"(kiosk:setup-progress {"step":"pull","status":"error","message":"offline"})",
            }));
}

TEST(EventTableTest, ThePagesOwnEventGoesOutOnlyUnderAValidName) {
  testing_support::RecordingApp app;
  EXPECT_TRUE(app.emit_page_event("page:tick", json::Value(1)).ok());
  const Status refused = app.emit_page_event("page tick", json::Value(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            R"(invalid event name "page tick": only letters, digits, "-", "/", ":" and "_" are accepted)");
  // The refused event leaves no trace: after two calls only the first is recorded.
  EXPECT_EQ(app.event_texts(), std::vector<std::string>{"page:tick 1"});
}

}  // namespace
}  // namespace quorin
