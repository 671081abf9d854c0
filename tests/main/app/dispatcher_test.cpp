#include "main/app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/models/control_config.hpp"
#include "main/app/hooks.hpp"
#include "test_app.hpp"

namespace quorin {
namespace {

using testing_support::TestApp;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.states().manage(std::make_shared<AppMode>(AppMode{false}))); }
  TestApp app;
};

TEST_F(DispatcherTest, EventLoopCommandIsAnsweredOnTheCallingThread) {
  auto answer = app.invoke("get_app_mode", json::Value(json::Object{}));
  ASSERT_TRUE(answer.result.has_value());
  ASSERT_TRUE(answer.result->ok());
  EXPECT_EQ(answer.result->value(), json::Value(false));
  EXPECT_EQ(answer.answered_on, std::this_thread::get_id());
}

// An asynchronous command takes its parameters on the runtime: even its decoding failure
// comes from a worker thread, never from the caller's.
TEST_F(DispatcherTest, AsyncCommandDecodesAndAnswersOnTheRuntime) {
  for (auto args : {json::Value(json::Object{}), json::Value(nullptr)}) {
    auto answer = app.invoke("get_owned_robot_by_id", args);
    ASSERT_TRUE(answer.result.has_value());
    ASSERT_FALSE(answer.result->ok());
    EXPECT_NE(answer.answered_on, std::this_thread::get_id());
  }
}

std::string failing_body() { throw std::runtime_error("the body gave up"); }

// A body that throws answers with the command's name and the exception's text, wherever it runs.
TEST_F(DispatcherTest, ABodyThatThrowsStillAnswers) {
  for (const command::Runs runs : {command::Runs::EventLoop, command::Runs::Async, command::Runs::InTurn}) {
    const command::Command table[] = {{"fail_now", runs, command::run<&failing_body>, "run"}};
    auto answer = app.invoke("fail_now", json::Value(json::Object{}), table);
    ASSERT_TRUE(answer.handled);
    ASSERT_TRUE(answer.result.has_value());
    ASSERT_FALSE(answer.result->ok());
    EXPECT_EQ(answer.result->error(), "Command fail_now failed: the body gave up");
    EXPECT_EQ(answer.answered_on == std::this_thread::get_id(), runs == command::Runs::EventLoop);
  }
}

std::string keyed_body(AppHandle&, AppMode&, std::string, std::optional<std::string>, std::uint16_t,
                       db::Connection&) {
  return "";
}

// A row names the keys of the arguments object it reads, in the order it takes them, each
// marked as one a call must give or may leave out; the app, a state and the database are none.
TEST(CommandRunner, NamesTheArgumentKeysItReads) {
  using command::Required, command::Optional, command::Defaulted, command::State;
  constexpr auto runner =
      command::run<&keyed_body, command::App, State<AppMode, "state">, Required<std::string, "nickname">,
                   Optional<std::string, "host">, Defaulted<std::uint16_t, "port", 42>, command::Database>;
  std::vector<std::pair<std::string, bool>> keys;
  for (const auto& argument : runner.arguments) keys.emplace_back(argument.key, argument.required);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, bool>>{
                      {"nickname", true}, {"host", false}, {"port", false}}));
  EXPECT_TRUE(command::run<&failing_body>.arguments.empty());
}

// Only the rows given are looked up: a one-row table knows no other command.
TEST_F(DispatcherTest, OnlyTheGivenRowsAreDispatched) {
  const command::Command table[] = {{"fail_now", command::Runs::EventLoop, command::run<&failing_body>}};
  EXPECT_FALSE(app.invoke("get_app_mode", json::Value(json::Object{}), table).handled);
  EXPECT_TRUE(app.invoke("get_app_mode", json::Value(json::Object{})).handled);
}

// What the bodies of a run's calls did, in order; a start waits for the test to let it go.
struct RunBodies {
  std::mutex mutex;
  std::vector<std::string> done;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::promise<void> stopped_other;

  void note(std::string what) {
    std::lock_guard lock(mutex);
    done.push_back(std::move(what));
  }
};

RunBodies* bodies = nullptr;

std::string held_start(TeleopConfig config) {
  bodies->gone.wait();
  bodies->note("start " + config.nickname);
  return "";
}

std::string noted_stop(std::string nickname) {
  bodies->note("stop " + nickname);
  if (nickname == "other") bodies->stopped_other.set_value();
  return "";
}

// The calls of one run answer in the order they came, whatever the first waits for, and the
// dispatcher returns at once; one leading "@" names the same run, and a start's run is the one
// its config names, whatever else the call carries. Another robot's run does not wait for this
// one's.
TEST_F(DispatcherTest, TheCallsOfOneRunAnswerInTheOrderTheyCame) {
  RunBodies seen;
  bodies = &seen;
  using command::Required;
  const command::Command table[] = {
      {"start_run", command::Runs::InTurn, command::run<&held_start, Required<TeleopConfig, "config">>,
       "run"},
      {"stop_run", command::Runs::InTurn, command::run<&noted_stop, Required<std::string, "nickname">>,
       "run"},
  };
  std::vector<std::string> answered;
  std::mutex answered_mutex;
  // The other robot's call is answered while this one's start still waits.
  std::promise<void> other_answered;
  const auto call = [&](std::string name, std::string nickname) {
    json::Object args{{"nickname", json::Value(nickname)}};
    if (name == "start_run") {
      args = {{"nickname", json::Value("elsewhere")},
              {"config", json::Value(json::Object{{"nickname", json::Value(nickname)},
                                                  {"robot_port", json::Value("/dev/a")},
                                                  {"teleop_port", json::Value("/dev/b")}})}};
    }
    CommandCall made{name, json::Value(std::move(args)),
                     [&, what = name + " " + nickname](Expected<json::Value> result) {
                       EXPECT_TRUE(result.ok()) << what;
                       std::lock_guard lock(answered_mutex);
                       answered.push_back(what);
                       if (what == "stop_run other") other_answered.set_value();
                     }};
    ASSERT_TRUE(command::dispatch(app, std::move(made), table));
  };
  call("start_run", "arm");
  call("stop_run", "@arm");
  call("stop_run", "arm");
  call("stop_run", "other");
  seen.stopped_other.get_future().wait();
  other_answered.get_future().wait();
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.done, std::vector<std::string>{"stop other"});
  }
  seen.go.set_value();
  app.wait_idle();
  EXPECT_EQ(seen.done, (std::vector<std::string>{"stop other", "start arm", "stop @arm", "stop arm"}));
  EXPECT_EQ(answered,
            (std::vector<std::string>{"stop_run other", "start_run arm", "stop_run @arm", "stop_run arm"}));
  bodies = nullptr;
}

TEST_F(DispatcherTest, UnknownNameIsNotTakenAndNotAnswered) {
  bool answered = false;
  CommandCall call{"get_app_modes", json::Value(json::Object{}),
                   [&](Expected<json::Value>) { answered = true; }};
  EXPECT_FALSE(invoke_handler(app, std::move(call)));
  app.wait_idle();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace quorin
