// The kiosk's robot host with the stand-in runtime's host module, a real database file and quick
// exit monitors. A host started outside the program is a real process of the test that runs the
// stand-in module; the look for such hosts sees only processes of the test's own user that run
// the host module, so nothing else of the machine is ever signalled.

#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "kiosk_test_support.hpp"
#include "main/app/hooks.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_record.hpp"
#include "modules/control/services/teleop_fixture.hpp"
#include "services/process/child.hpp"
#include "services/process/process_identity.hpp"
#include "support/quorin_ipc.hpp"
#include "support/temp_database.hpp"

namespace quorin::kiosk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::testing::eventually;
using process::testing::process_exists;
using process::testing::read_file;
using teleop_testing::HoldingApp;
using teleop_testing::LogRow;
using test::FakeRuntime;
using test::FakeScript;

constexpr std::string_view kNickname = "kestrova";

// The text of a start's or stop's result, or its error.
std::string text_of(const Expected<std::string>& result) {
  return result.ok() ? *result : "error: " + result.error();
}

// True while the thread `tid` of this process waits in the kernel for the mutex (a futex wait
// on the mutex's own word, where a std::mutex that another thread holds puts its waiters).
bool waits_for(pid_t tid, std::mutex& mutex) {
  std::istringstream call(read_file("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long number = -1;
  std::string first_argument;
  call >> number >> first_argument;
  return number == SYS_futex &&
         std::strtoull(first_argument.c_str(), nullptr, 16) == reinterpret_cast<std::uintptr_t>(&mutex);
}

// True while the thread `tid` of this process sleeps in the kernel in a wait (a futex wait,
// where a std::future, a condition variable or a mutex put their waiters).
bool sleeps_in_a_wait(pid_t tid) {
  std::istringstream call(read_file("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long number = -1;
  call >> number;
  const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const auto state = stat.rfind(')');
  return number == SYS_futex && state != std::string::npos && stat.compare(state + 2, 1, "S") == 0;
}

class KioskHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory::set_runtime_root(runtime_.project_root());
    ASSERT_TRUE(app_.states().manage(table_));
    connection_ = database_.connection();
    ASSERT_TRUE(connection_);
  }
  void TearDown() override {
    app_.release();
    (void)stop_kiosk_host_process(app_, std::nullopt, *table_, kNickname);
  }
  // A host started outside the program, as the kiosk would start it (the runtime's interpreter
  // given the module), doing what the stand-in host does now; once it runs.
  std::shared_ptr<process::Child> start_outside_host() {
    const std::size_t before = runtime_.runs(FakeRuntime::kHost).size();
    process::ChildCommand host;
    host.program = runtime_.python().string();
    host.args = {"-u", "-m", std::string(FakeRuntime::kHostModule)};
    host.working_dir = runtime_.module_dir();
    host.stdout_mode = process::Stdio::Null;
    auto spawned = process::Child::spawn(host);
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    if (!spawned) return nullptr;
    EXPECT_TRUE(runtime_.wait_for_runs(FakeRuntime::kHost, before + 1));
    // Until the stand-in has set how it takes TERM, a TERM would end it the default way.
    const std::string status = "/proc/" + std::to_string((*spawned)->id()) + "/status";
    EXPECT_TRUE(eventually([&] {
      const std::string text = read_file(status);
      unsigned long long handled = 0;
      for (const char* field : {"\nSigCgt:", "\nSigIgn:"}) {
        const auto at = text.find(field);
        if (at != std::string::npos) handled |= std::strtoull(text.c_str() + at + 8, nullptr, 16);
      }
      return (handled & (1ULL << (SIGTERM - 1))) != 0;
    }));
    return *spawned;
  }
  std::vector<LogRow> rows() { return teleop_testing::command_log_rows(*connection_); }
  bool row_status_is(std::size_t index, const std::string& status) {
    return eventually([&] {
      auto all = rows();
      return all.size() > index && all[index].status == status;
    });
  }
  Expected<std::string> start() {
    return start_kiosk_host_process(app_, connection_, table_, std::string(kNickname));
  }
  Expected<std::string> stop() { return stop_kiosk_host_process(app_, connection_, *table_, kNickname); }

  HoldingApp app_;
  process::testing::TempDir folder_;
  test::TempDatabase database_;
  FakeRuntime runtime_;
  std::shared_ptr<db::Connection> connection_;
  std::shared_ptr<KioskHostProcess> table_ = std::make_shared<KioskHostProcess>();
};

TEST_F(KioskHostTest, StartsReportsAndStopsItsOwnHost) {
  EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname));
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, "Robot starting for nickname: kestrova");
  ASSERT_TRUE(runtime_.wait_for_runs(FakeRuntime::kHost, 1));
  const test::FakeRun run = runtime_.runs(FakeRuntime::kHost)[0];
  EXPECT_EQ(run.cwd, runtime_.module_dir());
  EXPECT_TRUE(eventually([&] {
    auto lines = app_.texts("kiosk-host-log");
    return std::find(lines.begin(), lines.end(), "[[kestrova] HOST] fake robot host started") != lines.end();
  }));
  const auto started_events = app_.payloads("kiosk-host-start-success");
  ASSERT_EQ(started_events.size(), 1U);
  EXPECT_EQ(json::to_string(started_events[0]),
            R"({"message":"Kiosk host started successfully","nickname":"kestrova","pid":)" +
                std::to_string(run.pid) + "}");
  EXPECT_TRUE(is_kiosk_host_active(*table_, kNickname));
  ASSERT_EQ(rows().size(), 1U);
  EXPECT_EQ(rows()[0].command,
            "Starting kiosk host: " + runtime_.python().string() + " -u -m " + std::string(kHostModule));
  EXPECT_EQ(rows()[0].status, "running");

  // A second start starts nothing and still succeeds.
  EXPECT_EQ(start().value(), "Kiosk host process for nickname 'kestrova' is already running");
  EXPECT_EQ(rows().size(), 1U);
  EXPECT_EQ(runtime_.runs(FakeRuntime::kHost).size(), 1U);

  EXPECT_EQ(stop().value(), "Robot stopping for nickname: kestrova");
  EXPECT_TRUE(row_status_is(0, "success"));
  const auto stopped = app_.payloads("kiosk-host-stop-success");
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(json::to_string(stopped[0]),
            R"({"exit_code":null,"message":"Robot stopped successfully","nickname":"kestrova","pid":)" +
                std::to_string(run.pid) + "}");
  EXPECT_EQ(::kill(run.pid, 0), -1) << "the host has ended";
  EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname));
  // Once the host's monitor has ended, it has had its chance to report an exit.
  for (const process::Done& done : table_->take_workers()) ASSERT_TRUE(done.wait_for(1min));
  EXPECT_EQ(app_.payloads("kiosk-host-stop-success").size(), 1U) << "no unexpected-exit report after a stop";
}

// A host that parks its arms on TERM and goes on gets the whole grace before the stop kills it.
// What the host was sent is its own record: a kiosk elsewhere on the machine that stops every host
// it finds by name (TERM, a pause of kOutsideHostPause, KILL) reaches this one too, and would show
// there as a TERM of its own, not as a stop of this program that cut the grace short.
TEST_F(KioskHostTest, AHostThatIgnoresTermIsKilledAfterTheGracePeriod) {
  const fs::path signals = runtime_.scratch_dir() / "signals";
  runtime_.set(FakeRuntime::kHost, FakeScript().note_interrupts(signals).out("stubborn").sleep(300));
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(eventually([&] { return !app_.texts("kiosk-host-log").empty(); }));
  std::shared_ptr<process::Child> host;
  {
    std::lock_guard lock(table_->mutex);
    host = table_->children.at(std::string(kNickname));
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop().value(), "Robot stopping for nickname: kestrova");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(read_file(signals), "TERM\n") << "what the host was sent besides the stop's KILL";
  EXPECT_GE(took, kStopGrace);
  const auto status = host->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, std::optional<int>(SIGKILL)) << "the host ended by the stop's KILL";
  EXPECT_EQ(::kill(static_cast<pid_t>(host->id()), 0), -1);
}

// A stop that waits (for a host that ignores TERM, or in the pause between TERM and KILL of a host
// started outside the program) leaves the table free: its other calls are answered meanwhile.
TEST_F(KioskHostTest, TheTableAnswersWhileAStopWaits) {
  const fs::path signals = runtime_.scratch_dir() / "signals";
  runtime_.set(FakeRuntime::kHost, FakeScript().note_interrupts(signals).out("stubborn").sleep(300));
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own host" : "outside host");
    fs::remove(signals);
    std::shared_ptr<process::Child> outside;
    if (own) {
      ASSERT_TRUE(start().ok());
      ASSERT_TRUE(eventually([&] { return !app_.texts("kiosk-host-log").empty(); }));
    } else {
      outside = start_outside_host();
      ASSERT_TRUE(outside);
    }
    // The stop's last step, its report that the host has ended, waits until the test has
    // looked: the call cannot have returned meanwhile, however long the looking takes.
    app_.hold_next("kiosk-host-stop-success", 1min);
    auto stopping = std::async(std::launch::async, [&] { return stop(); });
    if (own) {
      // The entry leaves the table at once; the host is waited for afterwards.
      ASSERT_TRUE(eventually([&] { return !is_kiosk_host_active(*table_, kNickname); }));
    } else {
      // Between the TERM and the KILL, the outside host still runs.
      ASSERT_TRUE(eventually([&] { return read_file(signals) == "TERM\n"; }));
      EXPECT_TRUE(is_kiosk_host_active(*table_, "other"));
    }
    ASSERT_TRUE(app_.wait_until_held()) << "the stop never reported the host's end";
    // The table still answers there; the host, own or outside, has ended.
    EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname));
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout) << "the call waited for the stop";
    app_.release();
    auto stopped = stopping.get();
    EXPECT_TRUE(stopped.ok()) << stopped.error();
    if (outside) {
      const auto status = outside->wait_for(60s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->signal, std::optional<int>(SIGKILL)) << "the outside host ended by the stop's KILL";
    }
  }
}

// The program's orderly end (its exit hook) ends the host with its group, and returns only once
// the host's threads are done with the application handle: here the output thread is kept
// inside emit meanwhile.
TEST_F(KioskHostTest, TheOrderlyEndWaitsForTheHostsThreadsBeforeItReturns) {
  const fs::path grandchild_file = runtime_.scratch_dir() / "grandchild.pid";
  runtime_.set(FakeRuntime::kHost, FakeScript().grandchild(300, grandchild_file).out("up").sleep(300));
  app_.hold_next("kiosk-host-log", 1min);
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(app_.wait_until_held());
  ASSERT_TRUE(runtime_.wait_for_runs(FakeRuntime::kHost, 1));
  ASSERT_TRUE(eventually([&] { return !read_file(grandchild_file).empty(); }));
  const std::vector<pid_t> group{runtime_.runs(FakeRuntime::kHost)[0].pid,
                                 std::stoi(read_file(grandchild_file))};

  std::promise<pid_t> ender;
  auto ending = std::async(std::launch::async, [&] {
    ender.set_value(::gettid());
    shutdown_app(app_);
  });
  const pid_t end_thread = ender.get_future().get();
  for (const pid_t pid : group) EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << pid;
  // Once the end has taken the host's threads out of the table, an end that did not wait for
  // them would have nothing left to do but return; the held thread keeps a waiting one asleep in
  // the kernel. Whichever comes first decides: the end's return, or its sleep there.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(table_->mutex);
    return table_->workers.empty();
  }));
  ASSERT_TRUE(eventually(
      [&] { return ending.wait_for(0s) == std::future_status::ready || sleeps_in_a_wait(end_thread); }, 60s));
  EXPECT_EQ(ending.wait_for(0s), std::future_status::timeout)
      << "the end returned while a thread of the host still used the handle";
  app_.release();
  ending.get();
  const auto lines = app_.texts("kiosk-host-log");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[[kestrova] HOST] up"), lines.end())
      << "the held line was sent before the end returned";
  EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname));
}

// One leading "@" names the same host: the table holds one entry for both forms, so a start under
// the other form finds the host running, and a stop under it ends that host.
TEST_F(KioskHostTest, OneLeadingAtNamesTheSameHost) {
  ASSERT_TRUE(start_kiosk_host_process(app_, connection_, table_, "@kestrova").ok());
  ASSERT_TRUE(runtime_.wait_for_runs(FakeRuntime::kHost, 1));
  const int pid = runtime_.runs(FakeRuntime::kHost)[0].pid;
  EXPECT_EQ(start().value(), "Kiosk host process for nickname 'kestrova' is already running");
  EXPECT_EQ(runtime_.runs(FakeRuntime::kHost).size(), 1U);
  EXPECT_EQ(stop().value(), "Robot stopping for nickname: kestrova");
  EXPECT_FALSE(process_exists(pid));
  std::lock_guard lock(table_->mutex);
  EXPECT_TRUE(table_->children.empty());
}

TEST_F(KioskHostTest, AHostThatEndsByItselfIsReportedAndItsRowClosed) {
  runtime_.set(FakeRuntime::kHost, FakeScript().out("crashing").exit_code(3));
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(eventually([&] { return !app_.payloads("kiosk-host-stop-success").empty(); }));
  EXPECT_EQ(json::to_string(app_.payloads("kiosk-host-stop-success")[0]),
            R"({"exit_code":3,"message":"Robot process died unexpectedly","nickname":"kestrova"})");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(table_->mutex);
    return table_->children.empty();
  }));
  EXPECT_TRUE(row_status_is(0, "failed"));
  EXPECT_EQ(rows()[0].exit_code, 3);
}

// The status and the next start follow the host's real end at once, whether it was killed from
// outside or ended by itself right after its start; each end is reported before the next
// host's start.
TEST_F(KioskHostTest, TheStatusAndTheNextStartFollowTheHostsEndAtOnce) {
  struct Case {
    std::string name;
    FakeScript host;
    bool killed_from_outside;
  };
  const std::vector<Case> cases = {
      {"killed", FakeScript().out("up").sleep(300), true},
      {"exits at once", FakeScript(), false},
      {"fails at once", FakeScript().exit_code(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.set(FakeRuntime::kHost, c.host);
    for (int round = 0; round < 3; ++round) {
      const std::size_t before = app_.payloads("kiosk-host-start-success").size();
      EXPECT_EQ(text_of(start()), "Robot starting for nickname: kestrova") << "round " << round;
      const auto starts = app_.payloads("kiosk-host-start-success");
      ASSERT_EQ(starts.size(), before + 1);
      const auto pid = static_cast<pid_t>(starts.back().find("pid")->as_u64().value());
      if (c.killed_from_outside) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
      }
      ASSERT_TRUE(process::testing::wait_for_end(pid));
      EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname)) << "the host has ended";
    }
  }
  // Each start waited for the report of the host before it; the last host's report is in once
  // its monitor has ended.
  for (const process::Done& done : table_->take_workers()) ASSERT_TRUE(done.wait_for(1min));
  std::vector<std::string> order;
  for (const auto& event : app_.events()) {
    if (event.name == "kiosk-host-start-success" || event.name == "kiosk-host-stop-success")
      order.push_back(event.name);
  }
  ASSERT_EQ(order.size(), 18U);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i % 2 == 0 ? "kiosk-host-start-success" : "kiosk-host-stop-success") << i;
  }
}

// A stop that comes while a start has started its host but not yet entered it in the table
// waits for its turn and then stops that host as the program's own, never as an outside one
// (the look for those would find it), so that nothing claims afterwards that a host runs.
TEST_F(KioskHostTest, AStopDuringAStartStopsTheNewHostAsItsOwn) {
  app_.hold_next("kiosk-host-start-success", 1min);
  auto starting = std::async(std::launch::async, [&] { return start(); });
  ASSERT_TRUE(app_.wait_until_held());
  ASSERT_TRUE(runtime_.wait_for_runs(FakeRuntime::kHost, 1));
  const int pid = runtime_.runs(FakeRuntime::kHost)[0].pid;
  std::promise<pid_t> stopper;
  auto stopping = std::async(std::launch::async, [&] {
    stopper.set_value(::gettid());
    return stop();
  });
  // The start goes on only once the stop waits for its turn, which the start still holds.
  const pid_t stop_thread = stopper.get_future().get();
  ASSERT_TRUE(eventually([&] { return waits_for(stop_thread, table_->turn_mutex); }, 60s))
      << "the stop never waited for the start's turn";
  app_.release();
  EXPECT_EQ(text_of(starting.get()), "Robot starting for nickname: kestrova");
  EXPECT_EQ(text_of(stopping.get()), "Robot stopping for nickname: kestrova");
  EXPECT_TRUE(process::testing::wait_for_end(pid));
  ASSERT_FALSE(app_.payloads("kiosk-host-stop-success").empty());
  EXPECT_EQ(app_.payloads("kiosk-host-stop-success").back().find("message")->as_string(),
            "Robot stopped successfully")
      << "the new host was never taken for an outside one";
  EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname));
  EXPECT_TRUE(row_status_is(0, "success"));
}

// The real kiosk, killed as a crash would end it: its host ends with it, and so does what the
// host forked in its group. Where that group's guard had gone before the kiosk (killed from
// outside), what the host forked outlives both; the next kiosk ends it before it starts its own
// host.
TEST_F(KioskHostTest, AKilledKiosksHostEndsWithItAndTheNextKioskEndsWhatItLeft) {
  const fs::path grandchild_file = runtime_.scratch_dir() / "grandchild.pid";
  runtime_.set(FakeRuntime::kHost, FakeScript().grandchild(300, grandchild_file).out("up").sleep(300));
  const test::IpcStart kiosk_start{
      .args = {"-n", test::quorin_ipc_binary().string(), "--kiosk"},
      .env = test::environment_with({{"KESTROVA_PROJECT_ROOT", runtime_.project_root().string()}}),
      .program = "unshare"};
  const json::Value nickname(json::Object{{"nickname", json::Value("kestrova")}});
  const auto host_pid = [](test::IpcSession& kiosk) {
    auto line = kiosk.wait_event("kiosk-host-start-success");
    auto parsed = json::parse(line.value_or("{}"));
    const json::Value* payload = parsed.ok() ? parsed->find("payload") : nullptr;
    return payload != nullptr ? static_cast<pid_t>(payload->find("pid")->as_u64().value_or(0)) : 0;
  };

  // Starts a kiosk with a host; the host's and its grandchild's ids.
  const auto start_host = [&](test::IpcSession& kiosk) {
    std::filesystem::remove(grandchild_file);
    EXPECT_EQ(kiosk.call("start_kiosk_host", nickname), R"({"ok":"Robot starting for nickname: kestrova"})");
    const pid_t host = host_pid(kiosk);
    EXPECT_GT(host, 0);
    EXPECT_TRUE(eventually([&] { return !read_file(grandchild_file).empty(); }));
    const std::string grandchild = read_file(grandchild_file);
    return std::pair<pid_t, pid_t>(host, grandchild.empty() ? 0 : std::stoi(grandchild));
  };

  {
    test::IpcSession kiosk(kiosk_start);
    const auto started = start_host(kiosk);
    const pid_t host = started.first;
    const pid_t grandchild = started.second;
    ASSERT_GT(grandchild, 0);
    kiosk.kill();
    EXPECT_TRUE(process::testing::wait_for_end(host)) << "the host outlived its kiosk";
    EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); }, 60s))
        << "the grandchild outlived its kiosk";
  }

  test::IpcSession first(kiosk_start);
  const auto started = start_host(first);
  const pid_t host = started.first;
  const pid_t grandchild = started.second;
  ASSERT_GT(grandchild, 0);
  const pid_t guard = process::testing::group_guard_of(host);
  ASSERT_GT(guard, 0);
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process::testing::group_guard_of(host) < 0; }));
  first.kill();
  EXPECT_TRUE(process::testing::wait_for_end(host)) << "the host outlived its kiosk";
  ASSERT_TRUE(process_exists(grandchild));

  test::IpcSession second(kiosk_start);
  EXPECT_EQ(second.call("start_kiosk_host", nickname), R"({"ok":"Robot starting for nickname: kestrova"})");
  EXPECT_FALSE(process_exists(grandchild)) << "the start left what the earlier host left running";
  const pid_t second_host = host_pid(second);
  EXPECT_TRUE(process_exists(second_host));
  EXPECT_EQ(second.call("is_kiosk_host_active", nickname), R"({"ok":true})");
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(process::testing::wait_for_end(second_host));
}

// A start ends a host noted by an earlier kiosk only while the note still names that very
// process and that kiosk has gone: never a process that has taken its id since, one of
// another boot, or the host of a kiosk that still runs.
TEST_F(KioskHostTest, ANotedHostIsEndedOnlyWhileItIsThatVeryProcessAndItsKioskHasGone) {
  struct Case {
    std::string name;
    std::int64_t tick_shift;
    std::string boot;
    bool kiosk_runs;
    bool ended;
  };
  const std::string boot = process::current_boot_id();
  const std::vector<Case> cases = {
      {"that very process", 0, boot, false, true},
      {"its id taken by another process", 1, boot, false, false},
      {"a process of another boot", 0, "another-boot", false, false},
      {"its kiosk still runs", 0, boot, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::ChildCommand sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"300"};
    auto noted = process::Child::spawn(sleeper);
    auto other_kiosk = process::Child::spawn(sleeper);
    ASSERT_TRUE(noted.ok() && other_kiosk.ok());
    const auto listing = process::read_process_listing((*noted)->id());
    const auto kiosk_listing = process::read_process_listing((*other_kiosk)->id());
    ASSERT_TRUE(listing && kiosk_listing);
    const auto identity = [](std::uint32_t pid, std::uint64_t ticks, const std::string& boot_id) {
      return json::Value(json::Object{
          {"boot_id", json::Value(boot_id)}, {"pid", json::Value(pid)}, {"start_ticks", json::Value(ticks)}});
    };
    const json::Value kiosk = c.kiosk_runs ? identity((*other_kiosk)->id(), kiosk_listing->start_ticks, boot)
                                           : identity(4'000'000, 1, boot);
    const json::Value entry(json::Object{
        {"host",
         identity((*noted)->id(), listing->start_ticks + static_cast<std::uint64_t>(c.tick_shift), c.boot)},
        {"kiosk", kiosk},
        {"session", json::Value(listing->session)}});
    const fs::path record = kiosk_host_record_path().value();
    fs::create_directories(record.parent_path());
    std::ofstream(record) << json::to_string(json::Value(json::Object{{"kestrova", entry}}));

    EXPECT_EQ(text_of(start()), "Robot starting for nickname: kestrova");
    EXPECT_EQ(!(*noted)->is_running(), c.ended);
    EXPECT_TRUE((*other_kiosk)->is_running());
    EXPECT_EQ(text_of(stop()), "Robot stopping for nickname: kestrova");
  }
}

TEST_F(KioskHostTest, AStartThatCannotRunTheHostClosesItsRow) {
  // The interpreter of the stand-in runtime is a link to the system's: the link is replaced by
  // a file that cannot be run, and the system's interpreter is left alone.
  fs::remove(runtime_.python());
  std::ofstream(runtime_.python()) << "not a program\n";
  fs::permissions(runtime_.python(), fs::perms(0644));
  auto started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().rfind(
                "Failed to start kiosk host process: Permission denied (os error 13). Command: [\"" +
                    runtime_.python().string() + "\", \"-u\", \"-m\", \"" + std::string(kHostModule) +
                    "\"], Working dir: \"" + runtime_.module_dir().string() + "\", Python path: ",
                0),
            0U)
      << started.error();
  EXPECT_TRUE(row_status_is(0, "failed"));
  EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname));
}

// Hosts started outside the program: a real host of the test's own user is ended (TERM, the
// grace, KILL) beside processes that only name the module, which are never signalled: a pager on
// the host's file, a script and `-c` code that name the module, and another user's host.
TEST_F(KioskHostTest, OnlyTheOwnUsersHostsStartedOutsideAreStoppedWithTermThenKill) {
  const fs::path signals = runtime_.scratch_dir() / "signals";
  runtime_.set(FakeRuntime::kHost, FakeScript().note_interrupts(signals).out("stubborn").sleep(300));
  const std::string module(FakeRuntime::kHostModule);
  const auto spawn = [](const std::string& program, std::vector<std::string> args) {
    process::ChildCommand command;
    command.program = program;
    command.args = std::move(args);
    command.working_dir = "/";
    command.stdout_mode = process::Stdio::Null;
    command.stderr_mode = process::Stdio::Null;
    auto spawned = process::Child::spawn(command);
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    return spawned ? *spawned : nullptr;
  };
  std::vector<std::shared_ptr<process::Child>> bystanders = {
      spawn("tail", {"-f", runtime_.script_path(FakeRuntime::kHost).string()}),
      spawn("sh", {"-c", "exec sleep 300", "sh", "-m", module}),
      spawn(runtime_.python().string(), {"-c", "import time; time.sleep(300)", "-m", module}),
  };
  // Another user's host, given a module folder of its own through a descriptor opened here (so
  // that no folder of the test's needs to be open to that user).
  std::optional<process::testing::TempDir> other_folder;
  if (::geteuid() == 0) {
    other_folder.emplace();
    fs::path package = other_folder->path() / "modules";
    for (const auto& part : {"lerobot", "robots", "kestrova", "kestrova", "kestrova"}) {
      package /= part;
      fs::create_directories(package);
      std::ofstream(package / "__init__.py");
    }
    std::ofstream(package / "kestrova_host.py") << "import time\ntime.sleep(300)\n";
    for (const auto& entry : fs::recursive_directory_iterator(other_folder->path() / "modules"))
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(other_folder->path() / "modules", fs::perms(0755));
    bystanders.push_back(spawn(
        "sh", {"-c",
               std::string("exec 3<\"$1\" && exec setpriv --reuid=65534 --regid=65534 --clear-groups env ") +
                   "PYTHONPATH=/proc/self/fd/3 PYTHONDONTWRITEBYTECODE=1 python3 -u -m \"$2\"",
               "sh", (other_folder->path() / "modules").string(), module}));
    const auto other = bystanders.back();
    ASSERT_TRUE(other);
    // Once it runs the module as that user, importing it (which fails at once where it cannot).
    ASSERT_TRUE(eventually([&] {
      return read_file("/proc/" + std::to_string(other->id()) + "/cmdline").starts_with("python3") &&
             read_file("/proc/" + std::to_string(other->id()) + "/status").find("Uid:\t65534\t") !=
                 std::string::npos;
    }));
  }
  for (const auto& bystander : bystanders) ASSERT_TRUE(bystander);

  EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname)) << "a process that names the module is no host";
  auto none = stop();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No kiosk host process found for nickname: kestrova");
  EXPECT_EQ(
      json::to_string(app_.payloads("kiosk-host-stop-error").at(0)),
      R"x({"error":"No kiosk host process found for nickname: kestrova (and no external kestrova_host found)","nickname":"kestrova"})x");

  const auto outside = start_outside_host();
  ASSERT_TRUE(outside);
  const std::string pid = std::to_string(outside->id());
  EXPECT_TRUE(is_kiosk_host_active(*table_, kNickname));
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "Stopped external kestrova_host process(es) for nickname: kestrova");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kStopGrace) << "the grace after TERM was cut short";
  const auto status = outside->wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, std::optional<int>(SIGKILL));
  EXPECT_EQ(read_file(signals), "TERM\n");
  EXPECT_EQ(json::to_string(app_.payloads("kiosk-host-stop-success").at(0)),
            R"({"exit_code":null,"message":"Stopped external kestrova_host process(es): [)" + pid +
                R"(]","nickname":"kestrova","pid":)" + pid + "}");
  for (const auto& bystander : bystanders) {
    EXPECT_TRUE(bystander->is_running())
        << "a process that was no host of this user was ended: " << bystander->id();
    (void)bystander->signal_tree(SIGKILL);
    (void)bystander->wait_for(60s);
  }
  EXPECT_FALSE(is_kiosk_host_active(*table_, kNickname));
}

}  // namespace
}  // namespace quorin::kiosk
