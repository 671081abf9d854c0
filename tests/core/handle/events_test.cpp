#include "core/handle/events.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "support/declared_event.hpp"
#include "support/recording_app.hpp"

namespace quorin {
namespace {

using testing_support::undeclared_event;

json::Value object(std::initializer_list<std::string_view> keys) {
  json::Object members;
  for (auto key : keys) members.emplace(std::string(key), json::Value("x"));
  return json::Value(std::move(members));
}

TEST(EventTableTest, NamesAreSpelledOnce) {
  std::set<std::string_view> names;
  for (const auto& event : events::kEvents) EXPECT_TRUE(names.insert(event.name).second) << event.name;
}

TEST(EventTableTest, AnEventIsDeclaredByItsNameItsKindAndEachKey) {
  struct Case {
    std::string_view name;
    json::Value payload;
    std::string_view wrong;  // a part of what is said, or empty for a declared event
  };
  const Case cases[] = {
      {"robot-stop-error", object({"nickname", "error"}), ""},
      {"ai-model-download-progress", object({"repoId", "status"}), ""},  // some keys of many
      {"kiosk-pairing-code-changed", object({}), ""},
      {"teleop-log", json::Value("a line"), ""},
      {"robot-stopped", object({"nickname"}), "declares no event \"robot-stopped\""},
      {"robot-stop-error", object({"nickname", "reason"}), "declares no key \"reason\""},
      {"teleop-log", object({"line"}), "carries one text"},
      {"robot-stop-error", json::Value("stopped"), "carries an object"},
  };
  for (const auto& c : cases) {
    const auto said = undeclared_event(c.name, c.payload);
    if (c.wrong.empty()) {
      EXPECT_EQ(said, "") << c.name;
    } else {
      EXPECT_NE(said.find(c.wrong), std::string::npos) << c.name << ": " << said;
    }
  }
}

TEST(EventTableTest, TheTestsHandleFailsATestOnAnEventThePageDoesNotKnow) {
  testing_support::RecordingApp app;
  EXPECT_NONFATAL_FAILURE(app.emit("robot-stop-error", object({"nickname", "reason"})),
                          "declares no key \"reason\"");
  app.emit("robot-stop-error", object({"nickname", "error"}));
  EXPECT_EQ(app.events().size(), 2U);
}

}  // namespace
}  // namespace quorin
