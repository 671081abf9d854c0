// A quorin-ipc kiosk in one network namespace and a quorin-ipc desktop (or raw sockets of the
// test) in the other, joined by a veth pair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "kiosk_test_support.hpp"
#include "modules/control/services/kiosk_control/pairing_network.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"
#include "services/process/process_test_support.hpp"
#include "support/fake_runtime.hpp"

namespace quorin {
namespace {

using test::IpcSession;
using test::NetnsPair;
namespace fs = std::filesystem;
using test::read_to_end;
using test::slurp;

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A connection to the kiosk's service, from the given local address when there is one; -1 when
// it cannot be made.
int connect_to_kiosk(const std::string& ip, const std::string& from = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    const sockaddr_in local = address_of(from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const sockaddr_in a = address_of(ip, 42112);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects, sends the bytes, and reads until the kiosk closes: everything it answered.
std::string ask_kiosk(const std::string& ip, const std::string& bytes, const std::string& from = {}) {
  const int fd = connect_to_kiosk(ip, from);
  if (fd < 0) return "<connect failed>";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// True when the text is the prefix, a number of seconds from 1 to most, and " s".
bool waits_at_most(const std::string& text, const std::string& prefix, int most) {
  std::smatch seconds;
  static const std::regex number("(\\d+) s");
  if (text.rfind(prefix, 0) != 0) return false;
  const std::string rest = text.substr(prefix.size());
  if (!std::regex_match(rest, seconds, number)) return false;
  const int value = std::stoi(seconds[1]);
  return value >= 1 && value <= most;
}

// The message of a kiosk's answer line.
std::string message_of(const std::string& answer) {
  auto parsed = json::parse(answer);
  const json::Value* message = parsed.ok() ? parsed->find("message") : nullptr;
  return message != nullptr ? message->as_string() : "<no answer: " + answer + ">";
}

std::string pair_line(const std::string& code) { return R"({"action":"pair","code":")" + code + "\"}\n"; }

// A six-digit code other than the one given, a different one for each number.
std::string code_other_than(const std::string& code, std::size_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%06zu", n % 1000000);
  return text == code ? (code == "000000" ? "111111" : "000000") : std::string(text);
}

// Sends every request (its line, from its address) on a connection of its own, a few at once,
// and gives the messages of the answers in the order of the list.
std::vector<std::string> ask_from_many(const std::string& kiosk_ip,
                                       const std::vector<std::pair<std::string, std::string>>& requests) {
  std::vector<std::string> messages(requests.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&] {
      for (std::size_t i; (i = next++) < requests.size();) {
        messages[i] = message_of(ask_kiosk(kiosk_ip, requests[i].second, requests[i].first));
      }
    });
  }
  for (auto& asker : askers) asker.join();
  return messages;
}

// The seconds-to-wait of a refusal, blanked, so that refusals of one kind count as one.
std::string without_seconds(const std::string& message) {
  static const std::regex seconds("\\d+ s$");
  return std::regex_replace(message, seconds, "N s");
}

const std::string kThrottled =
    "Pairing throttled after too many wrong codes from this address; try again in N s";

// The answers of one kind as one: the seconds of a refusal and the address of a pause blanked.
std::string generic(const std::string& message) {
  static const std::regex address("address, [0-9.]+, and");
  return std::regex_replace(without_seconds(message), address, "address, A, and");
}
const std::string kPaused = kiosk::pairing_paused_message("A");

// Guessers that send wrong codes from many addresses, on threads of their own, until stopped;
// each answer is counted by its kind and by the phase the test had set before the request was
// sent and still had when the answer came.
class GuessCrowd {
 public:
  GuessCrowd(const NetnsPair& net, std::size_t addresses, std::size_t threads, std::string code)
      : net_(net), addresses_(addresses), code_(std::move(code)) {
    for (std::size_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        test::in_netns(net_.desktop, [this] {
          while (!stop_) {
            const std::size_t i = next_++;
            const int phase = phase_;
            const std::string message =
                generic(message_of(ask_kiosk(net_.kiosk_ip, pair_line(code_other_than(code_, i)),
                                             NetnsPair::many_address(i % addresses_))));
            {
              std::lock_guard lock(mutex_);
              if (phase == phase_) ++seen_[phase][message];
            }
            ++sent_;
          }
          return 0;
        });
      });
    }
  }
  ~GuessCrowd() { stop(); }
  GuessCrowd(const GuessCrowd&) = delete;
  GuessCrowd& operator=(const GuessCrowd&) = delete;

  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Waits until this many more answers have come.
  void wait_for(std::size_t more) {
    const std::size_t until = sent_ + more;
    while (sent_ < until) std::this_thread::yield();
  }
  void set_phase(int phase) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
  }
  std::map<std::string, std::size_t> seen(int phase) {
    std::lock_guard lock(mutex_);
    return seen_[phase];
  }
  std::size_t successes() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (auto& [phase, messages] : seen_) count += messages["Pairing successful"];
    return count;
  }

 private:
  const NetnsPair& net_;
  std::size_t addresses_;
  std::string code_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> sent_{0};
  std::mutex mutex_;
  std::atomic<int> phase_{0};
  std::map<int, std::map<std::string, std::size_t>> seen_;
  std::vector<std::thread> threads_;
};

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

class KioskNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ready);
    dir = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir / "kiosk-home");
    // The desktop's project root is its application data folder once the runtime is there.
    fs::create_directories(dir / "desktop-data" / "QuorinStudio" / "modules" / "lerobot-quorin");
    fs::create_directories(dir / "desktop-home");
    // Other tests on this machine run stand-in hosts in the same process table: the kiosk looks
    // for outside hosts with a pgrep that finds none.
    fs::create_directories(dir / "tools");
    std::ofstream(dir / "tools" / "pgrep") << "#!/bin/sh\nexit 1\n";
    fs::permissions(dir / "tools" / "pgrep", fs::perms(0755));
  }

  std::unique_ptr<IpcSession> start_kiosk(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", (dir / "kiosk-home").string());
    env.emplace("XDG_DATA_HOME", (dir / "kiosk-data").string());
    env.emplace("PATH", (dir / "tools").string() + ":" + std::getenv("PATH"));
    auto kiosk = std::make_unique<IpcSession>(
        test::IpcStart{.args = {"netns", "exec", net.kiosk, test::quorin_ipc_binary().string(), "--kiosk"},
                       .env = test::environment_with(env),
                       .program = "ip"});
    // The first answer comes after the setup hook, so the network is up by then.
    EXPECT_EQ(kiosk->call("get_app_mode"), R"({"ok":true})");
    return kiosk;
  }

  std::unique_ptr<IpcSession> start_desktop() {
    return std::make_unique<IpcSession>(
        test::IpcStart{.args = {"netns", "exec", net.desktop, test::quorin_ipc_binary().string()},
                       .env = test::environment_with({{"HOME", (dir / "desktop-home").string()},
                                                      {"XDG_DATA_HOME", (dir / "desktop-data").string()}}),
                       .program = "ip"});
  }

  // A kiosk whose pairing a crowd of guessers from many fresh addresses has paused, and the
  // owner's desktop beside them.
  struct Attack {
    std::unique_ptr<IpcSession> kiosk;
    std::unique_ptr<IpcSession> desktop;
    std::unique_ptr<GuessCrowd> crowd;
  };
  void start_attack(Attack& attack) {
    ASSERT_TRUE(net.add_many_addresses());
    attack.kiosk = start_kiosk();
    attack.desktop = start_desktop();
    attack.crowd = std::make_unique<GuessCrowd>(net, 1000, 8, code_of(*attack.kiosk));
    ASSERT_TRUE(attack.kiosk->wait_event("kiosk-pairing-paused"));
  }
  // The crowd stops having paired none, and both programs end well.
  static void end_attack(Attack& attack) {
    attack.crowd->stop();
    EXPECT_EQ(attack.crowd->successes(), 0U);
    EXPECT_EQ(attack.desktop->finish(), 0);
    EXPECT_EQ(attack.kiosk->finish(), 0);
  }

  std::string code_of(IpcSession& kiosk) {
    auto info = json::parse(kiosk.call("get_kiosk_pairing_info"));
    const json::Value* ok = info.ok() ? info->find("ok") : nullptr;
    return ok != nullptr ? ok->find("code")->as_string() : std::string();
  }

  // Pairs the desktop with the code the kiosk shows; the host and token to send with requests.
  json::Value pair_desktop(IpcSession& kiosk, IpcSession& desktop) {
    auto paired = json::parse(desktop.call("pair_with_kiosk_robot",
                                           json::Value(json::Object{{"host", json::Value(net.kiosk_ip)},
                                                                    {"code", json::Value(code_of(kiosk))}})));
    EXPECT_TRUE(paired.ok() && paired->find("ok") != nullptr);
    const json::Value* ok = paired.ok() ? paired->find("ok") : nullptr;
    return json::Value(
        json::Object{{"host", json::Value(net.kiosk_ip)},
                     {"token", json::Value(ok != nullptr ? ok->find("token")->as_string() : "")}});
  }

  // The user at the kiosk's screen picks the desktop's address: the fresh code it then shows.
  std::string pick(IpcSession& kiosk, const std::string& address) {
    auto resumed =
        json::parse(kiosk.call("kiosk_resume_pairing", object({{"address", json::Value(address)}})));
    const json::Value* ok = resumed.ok() ? resumed->find("ok") : nullptr;
    EXPECT_NE(ok, nullptr);
    return ok != nullptr ? ok->find("code")->as_string() : std::string();
  }

  std::string pair_with(IpcSession& desktop, const std::string& code) {
    return desktop.call("pair_with_kiosk_robot",
                        object({{"host", json::Value(net.kiosk_ip)}, {"code", json::Value(code)}}));
  }

  // The guessers have paused pairing; the owner's desktop, trying the code on the screen, is told
  // its own address to pick there. The user picks it while the guessers go on; the owner makes a
  // typo, then pairs, within two tries of its own, and no guess was compared in between.
  void owner_pairs_after_a_pick(IpcSession& kiosk, IpcSession& desktop, GuessCrowd& crowd) {
    EXPECT_EQ(pair_with(desktop, code_of(kiosk)), R"({"err":"Pairing rejected by robot )" + net.kiosk_ip +
                                                      ": " + kiosk::pairing_paused_message(net.desktop_ip) +
                                                      "\"}");
    crowd.wait_for(200);
    crowd.set_phase(1);
    const std::string fresh = pick(kiosk, net.desktop_ip);
    EXPECT_EQ(code_of(kiosk), fresh);
    crowd.wait_for(200);
    EXPECT_EQ(pair_with(desktop, fresh == "000000" ? "111111" : "000000"),
              R"({"err":"Pairing rejected by robot )" + net.kiosk_ip + R"(: Invalid pairing code"})");
    crowd.wait_for(200);
    // Once the owner's desktop has paired, pairing is open again, and a guess may be compared
    // before this thread has the answer: the phase of guesses that must all be told "paused" ends
    // as the owner's last try is sent.
    crowd.set_phase(2);
    const std::string paired = pair_with(desktop, fresh);
    EXPECT_EQ(paired.rfind(R"({"ok":{"token":")", 0), 0U) << paired;
    const auto during = crowd.seen(1);
    std::string told;
    for (const auto& [message, count] : during) told += "\n  " + std::to_string(count) + " × " + message;
    ASSERT_EQ(during.size(), 1U) << "while the pick was open, every guess was told that pairing is paused:"
                                 << told;
    EXPECT_EQ(during.begin()->first, kPaused);
    EXPECT_GE(during.begin()->second, 400U);
  }

  std::size_t events_named(IpcSession& process, std::string_view name) {
    (void)process.call("get_app_mode");  // every event emitted before its answer has arrived
    return static_cast<std::size_t>(
        std::count_if(process.events.begin(), process.events.end(),
                      [&](const json::Value& e) { return e.find("event")->as_string() == name; }));
  }

  NetnsPair net;
  fs::path dir;
};

TEST_F(KioskNetnsTest, DesktopDiscoversPairsAndPingsAKioskAlsoAfterItRestarts) {
  auto kiosk = start_kiosk();
  auto desktop = start_desktop();

  // A window long enough for the kiosk to answer on a loaded machine.
  EXPECT_EQ(
      desktop->call("discover_pairable_robots", object({{"timeoutMs", json::Value(5000)}})),
      R"({"ok":[{"host":")" + net.kiosk_ip +
          R"(","robot_name":"Kestrova","nickname":"kestrova","robot_type":"kestrova","service_port":42112}]})");

  const std::string code = code_of(*kiosk);
  ASSERT_EQ(code.size(), 6U);
  const std::string paired =
      desktop->call("pair_with_kiosk_robot",
                    object({{"host", json::Value(net.kiosk_ip)}, {"code", json::Value(" " + code + "\n")}}));
  auto parsed = json::parse(paired);
  ASSERT_TRUE(parsed.ok() && parsed->find("ok") != nullptr) << paired;
  const std::string token = parsed->find("ok")->find("token")->as_string();
  EXPECT_EQ(token.size(), 36U);
  EXPECT_EQ(
      paired,
      R"({"ok":{"token":")" + token +
          R"(","robot_name":"Kestrova","nickname":"kestrova","robot_type":"kestrova","service_port":42112}})");
  EXPECT_TRUE(kiosk->wait_event("kiosk-pairing-close"));
  EXPECT_NE(code_of(*kiosk), code) << "a code pairs one desktop only";

  const json::Value with_token = object({{"host", json::Value(net.kiosk_ip)}, {"token", json::Value(token)}});
  EXPECT_EQ((desktop->call("check_kiosk_robot_connection", with_token)), R"({"ok":"Robot reachable"})");
  EXPECT_EQ((desktop->call("get_kiosk_robot_status", with_token)), R"({"ok":"stopped"})");

  // The file keeps a digest of the token, never the token, and only its owner may read it.
  const fs::path state_file =
      dir / "kiosk-home" / ".cache" / "huggingface" / "lerobot" / "pairing" / "pairing_state.json";
  const std::string persisted = slurp(state_file);
  EXPECT_EQ(persisted.find(token), std::string::npos) << persisted;
  EXPECT_NE(persisted.find("\"sha256:"), std::string::npos) << persisted;
  struct stat st {};
  ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  EXPECT_EQ(kiosk->finish(), 0);
  kiosk = start_kiosk();
  EXPECT_EQ((desktop->call("check_kiosk_robot_connection", with_token)), R"({"ok":"Robot reachable"})");
  EXPECT_EQ((desktop->call("check_kiosk_robot_connection", object({{"host", json::Value(net.kiosk_ip)},
                                                                   {"token", json::Value(token + " ")}}))),
            R"({"err":"Unauthorized request"})");

  // A refused pairing is the one refusal the desktop logs.
  EXPECT_EQ((desktop->call("pair_with_kiosk_robot",
                           object({{"host", json::Value(net.kiosk_ip)}, {"code", json::Value(code)}}))),
            R"({"err":"Pairing rejected by robot )" + net.kiosk_ip + R"(: Invalid pairing code"})");
  const std::string log = slurp(dir / "desktop-data" / "QuorinStudio" / "logs" / "pairing.log");
  EXPECT_NE(log.find("[pairing] Pairing rejected by robot " + net.kiosk_ip + ": Invalid pairing code\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Unauthorized"), std::string::npos) << log;
  EXPECT_EQ(desktop->finish(), 0);
  EXPECT_EQ(kiosk->finish(), 0);
}

// The stand-in runtime on the kiosk and a stand-in hub client on its PYTHONPATH: a paired
// desktop starts, queries and stops the kiosk's host and has
// it download a model; the kiosk page's own commands see the same host.
TEST_F(KioskNetnsTest, PairedDesktopRunsTheKiosksHostAndSendsItAModel) {
  test::FakeRuntime runtime;
  const fs::path hub = dir / "hub" / "huggingface_hub";
  fs::create_directories(hub);
  std::ofstream(hub / "__init__.py")
      << "import os\n"
         "def snapshot_download(repo_id, repo_type, local_dir, local_dir_use_symlinks):\n"
         "    open(os.path.join(local_dir, 'weights.bin'), 'w').write(repo_id)\n";
  auto kiosk = start_kiosk(
      {{"KESTROVA_PROJECT_ROOT", runtime.project_root().string()}, {"PYTHONPATH", (dir / "hub").string()}});
  auto desktop = start_desktop();
  auto paired = json::parse(
      desktop->call("pair_with_kiosk_robot",
                    object({{"host", json::Value(net.kiosk_ip)}, {"code", json::Value(code_of(*kiosk))}})));
  ASSERT_TRUE(paired.ok() && paired->find("ok") != nullptr);
  const json::Value with_token =
      object({{"host", json::Value(net.kiosk_ip)},
              {"token", json::Value(paired->find("ok")->find("token")->as_string())}});
  const json::Value nickname = object({{"nickname", json::Value("kestrova")}});

  EXPECT_EQ(desktop->call("get_kiosk_robot_status", with_token), R"({"ok":"stopped"})");
  EXPECT_EQ(desktop->call("start_kiosk_robot", with_token),
            R"({"ok":"Robot starting for nickname: kestrova"})");
  EXPECT_TRUE(kiosk->wait_event("kiosk-host-start-success"));
  ASSERT_TRUE(runtime.wait_for_runs(test::FakeRuntime::kHost, 1));
  EXPECT_EQ(desktop->call("get_kiosk_robot_status", with_token), R"({"ok":"started"})");
  EXPECT_EQ(kiosk->call("is_kiosk_host_active", nickname), R"({"ok":true})");
  EXPECT_EQ(kiosk->call("start_kiosk_host", nickname),
            R"({"ok":"Kiosk host process for nickname 'kestrova' is already running"})");
  EXPECT_EQ(desktop->call("stop_kiosk_robot", with_token),
            R"({"ok":"Robot stopping for nickname: kestrova"})");
  EXPECT_EQ(desktop->call("get_kiosk_robot_status", with_token), R"({"ok":"stopped"})");
  EXPECT_EQ(kiosk->call("stop_kiosk_host", nickname),
            R"({"err":"No kiosk host process found for nickname: kestrova"})");
  EXPECT_EQ(kiosk->call("start_kiosk_host", nickname), R"({"ok":"Robot starting for nickname: kestrova"})");
  EXPECT_EQ(kiosk->call("stop_kiosk_host", nickname), R"({"ok":"Robot stopping for nickname: kestrova"})");

  json::Value model = with_token;
  model.as_object().emplace("repoId", json::Value("org/policy"));
  model.as_object().emplace("modelName", json::Value("my policy"));
  EXPECT_EQ(desktop->call("send_model_to_kiosk_robot", model), R"({"ok":"Model download started on robot"})");
  const fs::path folder =
      dir / "kiosk-home" / ".cache" / "huggingface" / "lerobot" / "ai_models" / "policy" / "my policy";
  EXPECT_TRUE(process::testing::eventually(
      [&] {
        return slurp(folder / "download_request.json").find("\"status\": \"downloaded\"") !=
               std::string::npos;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(slurp(folder / "weights.bin"), "org/policy");
  EXPECT_EQ(desktop->finish(), 0);
  EXPECT_EQ(kiosk->finish(), 0);
}

// A download that is still running when its kiosk is killed, as a crash would end it: its
// child ends with the kiosk instead of writing into the model cache unattended.
TEST_F(KioskNetnsTest, ADownloadsChildEndsWithAKilledKiosk) {
  test::FakeRuntime runtime;
  const fs::path hub = dir / "hub" / "huggingface_hub";
  const fs::path pid_file = dir / "download.pid";
  fs::create_directories(hub);
  std::ofstream(hub / "__init__.py")
      << "import os, time\n"
         "def snapshot_download(repo_id, repo_type, local_dir, local_dir_use_symlinks):\n"
         "    open('" +
             pid_file.string() +
             ".tmp', 'w').write(str(os.getpid()))\n"
             "    os.replace('" +
             pid_file.string() + ".tmp', '" + pid_file.string() +
             "')\n"
             "    time.sleep(3600)\n";
  auto kiosk = start_kiosk(
      {{"KESTROVA_PROJECT_ROOT", runtime.project_root().string()}, {"PYTHONPATH", (dir / "hub").string()}});
  auto desktop = start_desktop();
  json::Value model = pair_desktop(*kiosk, *desktop);
  model.as_object().emplace("repoId", json::Value("org/policy"));
  model.as_object().emplace("modelName", json::Value("m"));
  EXPECT_EQ(desktop->call("send_model_to_kiosk_robot", model), R"({"ok":"Model download started on robot"})");
  ASSERT_TRUE(
      process::testing::eventually([&] { return !slurp(pid_file).empty(); }, std::chrono::seconds(60)));
  const pid_t download = std::stoi(slurp(pid_file));
  ASSERT_TRUE(process::testing::process_exists(download));
  kiosk->kill();
  EXPECT_TRUE(process::testing::wait_for_end(download)) << "the download outlived its kiosk";
  EXPECT_EQ(desktop->finish(), 0);
}

TEST_F(KioskNetnsTest, DiscoveryBroadcastGetsTheByteExactReplyAndOtherDatagramsNone) {
  auto kiosk = start_kiosk();
  const auto replies = test::in_netns(net.desktop, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // The first reply may take its time on a loaded machine. The kiosk reads the datagrams in
    // order, so a reply to an earlier one would have come before it; more after it come at once.
    timeval first{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &first, sizeof first);
    const sockaddr_in broadcast = address_of("255.255.255.255", 42111);
    // Ignored: another version, lower case, blank; then accepted with blanks around.
    for (std::string payload : {std::string("KESTROVA_DISCOVER_V2"), std::string("kestrova_discover_v1"),
                                std::string("   "), std::string(" KESTROVA_DISCOVER_V1\r\n")}) {
      (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&broadcast),
                     sizeof broadcast);
    }
    std::vector<std::string> got;
    char buffer[2048];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      got.emplace_back(buffer, static_cast<std::size_t>(n));
      timeval then{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &then, sizeof then);
    }
    ::close(fd);
    return got;
  });
  EXPECT_EQ(
      replies,
      (std::vector<std::string>{
          R"({"host":"","robot_name":"Kestrova","nickname":"kestrova","robot_type":"kestrova","service_port":42112})"}));
  EXPECT_EQ(kiosk->finish(), 0);
}

TEST_F(KioskNetnsTest, RobotServiceAnswersEveryRequestKindWithItsLine) {
  auto kiosk = start_kiosk();
  const std::string refused_tail =
      R"(,"token":null,"robot_name":null,"nickname":null,"robot_type":null,"service_port":42112})"
      "\n";
  const auto refusal = [&](std::string_view message) {
    return R"({"ok":false,"message":")" + std::string(message) + "\"" + refused_tail;
  };
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"{\"action\":\"ping\"}\n", refusal("Missing authentication token")},
      {"  {\"action\":\"ping\",\"token\":null}\r\n", refusal("Missing authentication token")},
      {"{\"action\":\"ping\",\"token\":\"not-a-token\"}\n", refusal("Unauthorized request")},
      {"{\"action\":\"robot_status\",\"token\":\"x\"}\n", refusal("Unauthorized request")},
      {"{\"action\":\"start_robot\"}\n", refusal("Missing authentication token")},
      {"{\"action\":\"download_model\",\"token\":\"x\"}\n", refusal("Unauthorized request")},
      {"{\"action\":\"PING\"}\n", refusal("Unsupported action")},
      {"{\"action\":\"pair\"}\n", refusal("Missing pairing code")},
      {"{\"action\":\"pair\",\"code\":\"\"}\n", refusal("Invalid pairing code")},
      {"{\"action\":\"pair\",\"code\":123456}\n", refusal("Invalid request")},
      {"{\"action\":\"ping\"}{\"action\":\"ping\"}\n", refusal("Invalid request")},
      {"{\"action\":\"ping\"} x\n", refusal("Invalid request")},
      {"{\"action\":\"ping\",\"action\":\"ping\"}\n", refusal("Invalid request")},
      {"\n", refusal("Invalid request")},
      {"", refusal("Invalid request")},
      {"{\"action\":\"show_pairing\"}\n",
       R"({"ok":true,"message":"Pairing modal opened","token":null,"robot_name":"Kestrova","nickname":"kestrova","robot_type":"kestrova","service_port":42112})"
       "\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = test::in_netns(net.desktop, [&] {
      if (!c.request.empty()) return ask_kiosk(net.kiosk_ip, c.request);
      // A connection that sends nothing and ends its side at once.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = address_of(net.kiosk_ip, 42112);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      ::shutdown(fd, SHUT_WR);
      std::string got = read_to_end(fd);
      ::close(fd);
      return got;
    });
    EXPECT_EQ(answer, c.answer) << c.request;
  }
  EXPECT_TRUE(kiosk->wait_event("kiosk-pairing-open"));
  EXPECT_EQ(kiosk->finish(), 0);
}

// A client that sends nothing, and one that sends an endless line, are dropped without an
// answer; a ping that arrives meanwhile is still answered.
TEST_F(KioskNetnsTest, SilentAndEndlessClientsDoNotHoldUpAPing) {
  auto kiosk = start_kiosk();
  const auto [silent, endless, ping] = test::in_netns(net.desktop, [&] {
    const sockaddr_in a = address_of(net.kiosk_ip, 42112);
    const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(quiet, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // An endless line on its own thread: it writes until the kiosk drops it.
    std::string endless_answer;
    std::thread flood([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      const std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 1000; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
      char buffer[256];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        endless_answer.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    });
    std::string ping_answer = ask_kiosk(net.kiosk_ip, "{\"action\":\"ping\"}\n");
    flood.join();
    std::string silent_answer;
    timeval tv{1, 0};
    setsockopt(quiet, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[256];
    for (ssize_t n; (n = ::recv(quiet, buffer, sizeof buffer, 0)) > 0;)
      silent_answer.append(buffer, static_cast<std::size_t>(n));
    ::close(quiet);
    return std::make_tuple(silent_answer, endless_answer, ping_answer);
  });
  EXPECT_EQ(silent, "");
  EXPECT_EQ(endless, "");
  EXPECT_EQ(
      ping,
      R"({"ok":false,"message":"Missing authentication token","token":null,"robot_name":null,"nickname":null,"robot_type":null,"service_port":42112})"
      "\n");
  EXPECT_EQ(kiosk->finish(), 0);
}

// Another machine holds fifty connections open without a word while a paired desktop pings
// four times: every ping is answered, and the held connections are dropped without an answer.
TEST_F(KioskNetnsTest, SilentConnectionsFromOnePeerDoNotKeepADesktopsPingsWaiting) {
  auto kiosk = start_kiosk();
  auto desktop = start_desktop();
  const json::Value with_token = pair_desktop(*kiosk, *desktop);
  const std::vector<int> silent = test::in_netns(net.desktop, [&] {
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) fds.push_back(connect_to_kiosk(net.kiosk_ip, net.other_desktop_ip));
    return fds;
  });
  ASSERT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(desktop->call("check_kiosk_robot_connection", with_token), R"({"ok":"Robot reachable"})") << i;
  }
  for (const int fd : silent) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(desktop->finish(), 0);
  EXPECT_EQ(kiosk->finish(), 0);
}

// A machine that keeps sending wrong codes is refused alone, told why and for how long; the
// owner's desktop on another address pairs with the code on the screen at the first try, and a
// desktop that is refused shows the kiosk's reason as it stands.
TEST_F(KioskNetnsTest, AGuesserIsThrottledAloneAndTheOwnerPairsAtTheFirstTry) {
  auto kiosk = start_kiosk();
  auto desktop = start_desktop();
  const std::string code = code_of(*kiosk);
  const std::string wrong = code == "000000" ? "111111" : "000000";
  const std::vector<std::string> answers = test::in_netns(net.desktop, [&] {
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i)
      got.push_back(message_of(ask_kiosk(net.kiosk_ip, pair_line(wrong), net.other_desktop_ip)));
    got.push_back(message_of(ask_kiosk(net.kiosk_ip, pair_line(code), net.other_desktop_ip)));
    return got;
  });
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i < kiosk::kWrongCodesPerPeer) {
      EXPECT_EQ(answers[i], "Invalid pairing code") << i;
    } else {
      EXPECT_TRUE(waits_at_most(
          answers[i], "Pairing throttled after too many wrong codes from this address; try again in ", 60))
          << answers[i];
    }
  }
  EXPECT_EQ(code_of(*kiosk), code) << "a few wrong codes leave the code on the screen as it is";

  const std::string paired = desktop->call(
      "pair_with_kiosk_robot", object({{"host", json::Value(net.kiosk_ip)}, {"code", json::Value(code)}}));
  EXPECT_EQ(paired.rfind(R"({"ok":{"token":")", 0), 0U) << paired;

  // Its own wrong codes bring all peers' together to the budget: pairing pauses, and the
  // desktop shows the kiosk's reason as it stands.
  const json::Value wrong_code = object({{"host", json::Value(net.kiosk_ip)}, {"code", json::Value(wrong)}});
  for (std::size_t i = kiosk::kWrongCodesPerPeer; i < kiosk::kWrongCodesBeforePause; ++i) {
    EXPECT_EQ(desktop->call("pair_with_kiosk_robot", wrong_code),
              R"({"err":"Pairing rejected by robot )" + net.kiosk_ip + R"(: Invalid pairing code"})");
  }
  const std::string refused = desktop->call("pair_with_kiosk_robot", wrong_code);
  const std::string reason =
      "Pairing rejected by robot " + net.kiosk_ip + ": " + kiosk::pairing_paused_message(net.desktop_ip);
  EXPECT_EQ(refused, R"({"err":")" + reason + "\"}");
  const std::string log = slurp(dir / "desktop-data" / "QuorinStudio" / "logs" / "pairing.log");
  EXPECT_NE(log.find("[pairing] " + reason + "\n"), std::string::npos) << log;
  EXPECT_EQ(desktop->finish(), 0);
  EXPECT_EQ(kiosk->finish(), 0);
}

// Desktops that asked for the pairing dialog are not shown it again for a while once the
// kiosk's user has closed it; each is told so.
TEST_F(KioskNetnsTest, TheUserClosingThePairingDialogQuietsTheDesktopsThatAskedForIt) {
  auto kiosk = start_kiosk();
  auto desktop = start_desktop();
  const json::Value host = object({{"host", json::Value(net.kiosk_ip)}});
  const std::string show = "{\"action\":\"show_pairing\"}\n";
  const auto ask_from_other = [&] {
    return test::in_netns(net.desktop,
                          [&] { return message_of(ask_kiosk(net.kiosk_ip, show, net.other_desktop_ip)); });
  };
  EXPECT_EQ(ask_from_other(), "Pairing modal opened");
  EXPECT_EQ(desktop->call("request_kiosk_pairing_modal", host), R"({"ok":"Pairing modal opened"})");
  EXPECT_EQ(ask_from_other(), "Pairing modal opened");
  EXPECT_EQ(events_named(*kiosk, "kiosk-pairing-open"), 3U);

  EXPECT_EQ(kiosk->call("kiosk_pairing_dialog_closed"), R"({"ok":null})");
  const std::string again = ask_from_other();
  EXPECT_TRUE(waits_at_most(again, "The pairing dialog was closed on the robot; ask again in ", 30)) << again;
  const std::string desktop_again = desktop->call("request_kiosk_pairing_modal", host);
  EXPECT_EQ(desktop_again.rfind(R"({"err":"The pairing dialog was closed on the robot; ask again in )", 0),
            0U)
      << desktop_again;
  EXPECT_EQ(events_named(*kiosk, "kiosk-pairing-open"), 3U) << "the dialog was not opened again";
  EXPECT_EQ(desktop->finish(), 0);
  EXPECT_EQ(kiosk->finish(), 0);
}

// Guessers on a thousand addresses, each with three codes (none of them the code on the screen,
// so that the count does not hang on luck): all of them together get the budget of compared
// codes, and then pairing pauses; not even the right code pairs while it is paused, and the
// code on the screen stays as it was.
TEST_F(KioskNetnsTest, GuessersOnAThousandAddressesGetOnlyTheBudgetOfCodesCompared) {
  ASSERT_TRUE(net.add_many_addresses());
  auto kiosk = start_kiosk();
  const std::string code = code_of(*kiosk);
  std::vector<std::pair<std::string, std::string>> guesses;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 1000; ++i) {
      guesses.emplace_back(NetnsPair::many_address(i), pair_line(code_other_than(code, round * 1000 + i)));
    }
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& message :
       test::in_netns(net.desktop, [&] { return ask_from_many(net.kiosk_ip, guesses); })) {
    ++counts[generic(message)];
  }
  EXPECT_EQ(counts,
            (std::map<std::string, std::size_t>{{"Invalid pairing code", kiosk::kWrongCodesBeforePause},
                                                {kPaused, guesses.size() - kiosk::kWrongCodesBeforePause}}));
  const auto right = test::in_netns(net.desktop, [&] {
    return ask_from_many(net.kiosk_ip, {{NetnsPair::many_address(5), pair_line(code)},
                                        {NetnsPair::many_address(1500), pair_line(code)},
                                        {net.other_desktop_ip, pair_line(code)}});
  });
  EXPECT_EQ(right, (std::vector<std::string>{kiosk::pairing_paused_message(NetnsPair::many_address(5)),
                                             kiosk::pairing_paused_message(NetnsPair::many_address(1500)),
                                             kiosk::pairing_paused_message(net.other_desktop_ip)}));
  EXPECT_TRUE(kiosk->wait_event("kiosk-pairing-paused"));
  const std::string pause = kiosk->call("get_kiosk_pairing_paused");
  EXPECT_EQ(pause.rfind(R"({"ok":{"paused":true,"desktop":null,"asking":[")", 0), 0U) << pause;
  EXPECT_NE(pause.find("\"" + net.other_desktop_ip + "\""), std::string::npos) << pause;
  EXPECT_EQ(code_of(*kiosk), code) << "wrong codes leave the code on the screen as it is";
  EXPECT_EQ(kiosk->finish(), 0);
}

// Guessers on 250 addresses, one after the other, and on a thousand, flat out: pairing pauses and
// the screen is told; the user picks the owner's desktop, which pairs within two tries of its own
// while the guessers go on, and none of them pairs. The kiosk's log tells the pause, the pick and
// the pairing with the count of refused attempts.
TEST_F(KioskNetnsTest, UnderPacedOrFlatOutGuessersTheOwnerPairsWithinTwoTriesAfterAPick) {
  ASSERT_TRUE(net.add_many_addresses());
  test::FakeRuntime runtime;
  auto kiosk = start_kiosk({{"KESTROVA_PROJECT_ROOT", runtime.project_root().string()}});
  auto desktop = start_desktop();
  const std::string code = code_of(*kiosk);
  for (const auto& [addresses, threads] : {std::pair<std::size_t, std::size_t>{250, 1}, {1000, 16}}) {
    GuessCrowd crowd(net, addresses, threads, code);
    ASSERT_TRUE(kiosk->wait_event("kiosk-pairing-paused"));
    kiosk->events.clear();
    owner_pairs_after_a_pick(*kiosk, *desktop, crowd);
    crowd.wait_for(200);
    crowd.stop();
    EXPECT_EQ(crowd.successes(), 0U) << addresses << " addresses";
  }
  const std::string log = slurp(runtime.project_root() / "logs" / "pairing.log");
  for (const std::string& line :
       {std::string("[pairing] paused after 10 wrong codes from the network"),
        "[pairing] resumed on the screen for the desktop at " + net.desktop_ip + " alone (",
        "[pairing] the desktop at " + net.desktop_ip + " paired; pairing is open again"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 20) << log;
  EXPECT_EQ(desktop->finish(), 0);
  EXPECT_EQ(kiosk->finish(), 0);
}

// An attacker keeps one probe that sees when pairing opens and then sends wrong codes from ten
// fresh addresses at once, pausing pairing again before anyone else could try. Five times in a
// row the user picks the owner's desktop and it pairs at the first try.
TEST_F(KioskNetnsTest, AnAttackerThatPausesPairingEachTimeItOpensNeverKeepsTheOwnerOut) {
  ASSERT_TRUE(net.add_many_addresses());
  auto kiosk = start_kiosk();
  auto desktop = start_desktop();
  const std::string code = code_of(*kiosk);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> successes{0};
  std::thread attacker([&] {
    test::in_netns(net.desktop, [&] {
      std::size_t fresh = 1;
      for (std::size_t i = 0; !stop; ++i) {
        const std::string probe = message_of(
            ask_kiosk(net.kiosk_ip, pair_line(code_other_than(code, i)), NetnsPair::many_address(0)));
        if (probe == "Pairing successful") ++successes;
        if (generic(probe) == kPaused) continue;
        for (std::size_t k = 0; k < 10; ++k, ++fresh) {
          if (message_of(ask_kiosk(net.kiosk_ip, pair_line(code_other_than(code, fresh)),
                                   NetnsPair::many_address(fresh))) == "Pairing successful")
            ++successes;
        }
      }
      return 0;
    });
  });
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(kiosk->wait_event("kiosk-pairing-paused")) << round;
    kiosk->events.clear();
    const std::string paired = pair_with(*desktop, pick(*kiosk, net.desktop_ip));
    EXPECT_EQ(paired.rfind(R"({"ok":{"token":")", 0), 0U) << round << ": " << paired;
  }
  stop = true;
  attacker.join();
  EXPECT_EQ(successes.load(), 0U);
  EXPECT_EQ(desktop->finish(), 0);
  EXPECT_EQ(kiosk->finish(), 0);
}

// The kiosk restarts while guessers keep going: it is still paused, tells them so, and compares no
// guess; the user picks the owner's desktop on the restarted kiosk and it pairs. Fresh addresses
// pushed the owner's address out of the screen's list meanwhile: the user types it instead.
TEST_F(KioskNetnsTest, ARestartMidAttackGivesTheGuessersNoFreshBudget) {
  Attack attack;
  ASSERT_NO_FATAL_FAILURE(start_attack(attack));
  auto& [kiosk, desktop, crowd_of] = attack;
  GuessCrowd& crowd = *crowd_of;
  const std::string refused = pair_with(*desktop, code_of(*kiosk));
  EXPECT_NE(refused.find("pick this desktop's address, " + net.desktop_ip + ","), std::string::npos)
      << refused;
  EXPECT_EQ(kiosk->finish(), 0);
  kiosk = start_kiosk();
  crowd.set_phase(1);
  crowd.wait_for(kiosk::kAskingRemembered + 200);
  const std::string pause = kiosk->call("get_kiosk_pairing_paused");
  EXPECT_EQ(pause.rfind(R"({"ok":{"paused":true,"desktop":null,"asking":[)", 0), 0U) << pause;
  EXPECT_EQ(pause.find("\"" + net.desktop_ip + "\""), std::string::npos)
      << "pushed out of the list: " << pause;
  crowd.set_phase(2);
  const auto after_restart = crowd.seen(1);
  EXPECT_EQ(after_restart.count("Invalid pairing code"), 0U) << "a guess was compared after the restart";
  EXPECT_GE(after_restart.count(kPaused) != 0U ? after_restart.at(kPaused) : 0U, kiosk::kAskingRemembered);
  const std::string paired = pair_with(*desktop, pick(*kiosk, net.desktop_ip));
  EXPECT_EQ(paired.rfind(R"({"ok":{"token":")", 0), 0U) << paired;
  end_attack(attack);
}

// While the kiosk is down mid-attack its guess_limits.json is cut short: the restarted kiosk is
// paused, with no pick, and compares no guess rather than giving the guessers a fresh budget. The
// user mistypes the owner's address on the screen, a pick that never pairs, and picks again: the
// owner pairs at the first try.
TEST_F(KioskNetnsTest, ADamagedGuessLimitsFileAndAMistypedPickDoNotOpenPairingToTheGuessers) {
  Attack attack;
  ASSERT_NO_FATAL_FAILURE(start_attack(attack));
  auto& [kiosk, desktop, crowd_of] = attack;
  GuessCrowd& crowd = *crowd_of;
  EXPECT_EQ(kiosk->finish(), 0);
  const fs::path limits =
      dir / "kiosk-home" / ".cache" / "huggingface" / "lerobot" / "pairing" / "guess_limits.json";
  const std::string whole = slurp(limits);
  ASSERT_GT(whole.size(), 20U);
  std::ofstream(limits, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  kiosk = start_kiosk();
  crowd.set_phase(1);
  crowd.wait_for(500);
  const std::string typo = net.desktop_ip + "0";
  EXPECT_EQ(pick(*kiosk, typo).size(), 6U);
  crowd.wait_for(200);
  const std::string refused = pair_with(*desktop, code_of(*kiosk));
  EXPECT_NE(refused.find("pick this desktop's address, " + net.desktop_ip + ","), std::string::npos)
      << refused;
  const std::string fresh = pick(*kiosk, net.desktop_ip);
  crowd.wait_for(200);
  // The owner's pairing opens pairing again before the owner's desktop has the answer: the phase
  // in which every guess must be told "paused" ends as the owner's try is sent.
  crowd.set_phase(2);
  const std::string paired = pair_with(*desktop, fresh);
  EXPECT_EQ(paired.rfind(R"({"ok":{"token":")", 0), 0U) << paired;
  const auto after_restart = crowd.seen(1);
  std::string told;
  for (const auto& [message, count] : after_restart) told += "\n  " + std::to_string(count) + " × " + message;
  ASSERT_EQ(after_restart.size(), 1U)
      << "every guess after the restart was told that pairing is paused:" << told;
  EXPECT_EQ(after_restart.begin()->first, kPaused);
  end_attack(attack);
}

// 2,100 silent connections from 300 addresses, seven each, come after the owner's desktop has
// connected and before it sends its line; the kiosk makes room from the addresses holding the
// most, so the owner's one connection is answered however late its line comes, a real desktop's
// ping meanwhile too, and every address keeps at least one connection.
TEST_F(KioskNetnsTest, TheOnlyConnectionOfASlowOwnerOutlastsTwoThousandHeldByOthers) {
  ASSERT_TRUE(net.add_many_addresses());
  auto state = kiosk::load_kiosk_pairing_state();
  kiosk::PairingNetworkOptions options;
  options.request_deadline = std::chrono::hours(1);
  auto network = test::in_netns(net.kiosk, [&] {
    return kiosk::start_pairing_network(
        state, [] { return nullptr; }, options);
  });
  ASSERT_TRUE(network.ok() && *network != nullptr);
  std::string token;
  {
    std::lock_guard lock(state->mutex);
    token = kiosk::pair_with_code(*state, net.desktop_ip, std::string(state->code), kiosk::now_ms()).token;
  }
  constexpr std::size_t kAddresses = 300, kEach = 7;
  // Each drop to make room is logged, one line a second at the most.
  process::testing::StreamCapture errors(STDERR_FILENO);
  const auto crowding = std::chrono::steady_clock::now();
  const auto [owner, crowd] = test::in_netns(net.desktop, [&] {
    const int slow = connect_to_kiosk(net.kiosk_ip, net.other_desktop_ip);
    std::vector<int> fds;
    for (std::size_t i = 0; i < kAddresses; ++i) {
      for (std::size_t j = 0; j < kEach; ++j)
        fds.push_back(connect_to_kiosk(net.kiosk_ip, NetnsPair::many_address(i)));
    }
    return std::make_pair(slow, fds);
  });
  ASSERT_GE(owner, 0);
  ASSERT_EQ(std::count(crowd.begin(), crowd.end(), -1), 0);
  auto desktop = start_desktop();
  EXPECT_EQ(desktop->call("check_kiosk_robot_connection",
                          object({{"host", json::Value(net.kiosk_ip)}, {"token", json::Value(token)}})),
            R"({"ok":"Robot reachable"})");
  const std::string ping = R"({"action":"ping","token":")" + token + "\"}\n";
  (void)::send(owner, ping.data(), ping.size(), MSG_NOSIGNAL);
  EXPECT_EQ(message_of(read_to_end(owner)), "Robot reachable");
  ::close(owner);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kAddresses; ++i) {
    std::size_t kept = 0;
    for (std::size_t j = 0; j < kEach; ++j) {
      const int fd = crowd[i * kEach + j];
      ::shutdown(fd, SHUT_WR);
      if (!read_to_end(fd).empty()) ++kept;
      ::close(fd);
    }
    EXPECT_GE(kept, 1U) << "address " << i;
    answered += kept;
  }
  EXPECT_LT(answered, kAddresses * kEach) << "room was made";
  EXPECT_EQ(desktop->finish(), 0);
  network->reset();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - crowding);
  const std::string told = errors.text();
  std::size_t lines = 0;
  for (auto at = told.find("dropped the longest-waiting connection of "); at != std::string::npos;
       at = told.find("dropped the longest-waiting connection of ", at + 1))
    ++lines;
  EXPECT_GE(lines, 1U) << told;
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1) << told;
}

// A hundred other machines each hold ten connections open, half silent and half with a part
// of a line, while the owner's desktop pings: every ping is answered. The kiosk's service runs
// in this process, in the kiosk's namespace, and waits for request lines as long as the test
// holds them, so they are seen held all along: each address's share finishes its line and is
// answered at the end, and its connections beyond the share were closed at once.
TEST_F(KioskNetnsTest, SilentAndDrippingConnectionsFromAHundredAddressesDoNotKeepTheOwnersPingWaiting) {
  ASSERT_TRUE(net.add_many_addresses());
  auto state = kiosk::load_kiosk_pairing_state();
  kiosk::PairingNetworkOptions options;
  options.request_deadline = std::chrono::hours(1);
  auto network = test::in_netns(net.kiosk, [&] {
    return kiosk::start_pairing_network(
        state, [] { return nullptr; }, options);
  });
  ASSERT_TRUE(network.ok() && *network != nullptr);
  std::string token;
  {
    std::lock_guard lock(state->mutex);
    token = kiosk::pair_with_code(*state, net.desktop_ip, std::string(state->code), kiosk::now_ms()).token;
  }
  auto desktop = start_desktop();
  const json::Value with_token = object({{"host", json::Value(net.kiosk_ip)}, {"token", json::Value(token)}});
  constexpr std::size_t kAddresses = 100, kEach = 10;
  const std::string part = R"({"action":"pi)";
  const std::vector<int> held = test::in_netns(net.desktop, [&] {
    std::vector<int> fds;
    for (std::size_t i = 0; i < kAddresses; ++i) {
      for (std::size_t j = 0; j < kEach; ++j) {
        const int fd = connect_to_kiosk(net.kiosk_ip, NetnsPair::many_address(i));
        if (fd >= 0 && j % 2 == 1) (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
      }
    }
    return fds;
  });
  ASSERT_EQ(std::count(held.begin(), held.end(), -1), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(desktop->call("check_kiosk_robot_connection", with_token), R"({"ok":"Robot reachable"})") << i;
  }
  const std::string refused_tail =
      R"(,"token":null,"robot_name":null,"nickname":null,"robot_type":null,"service_port":42112})"
      "\n";
  for (std::size_t k = 0; k < held.size(); ++k) {
    const std::size_t j = k % kEach;
    if (j % 2 == 1) {
      (void)::send(held[k], "ng\"}\n", 5, MSG_NOSIGNAL);
    } else {
      ::shutdown(held[k], SHUT_WR);  // the end of the stream ends an empty line
    }
    const std::string expected =
        j >= kiosk::kMaxConnectionsPerPeer
            ? ""
            : R"({"ok":false,"message":")" +
                  std::string(j % 2 == 1 ? "Missing authentication token" : "Invalid request") + "\"" +
                  refused_tail;
    EXPECT_EQ(read_to_end(held[k]), expected) << "address " << k / kEach << ", connection " << j;
    ::close(held[k]);
  }
  EXPECT_EQ(desktop->finish(), 0);
  network->reset();
}

// After the user closed the dialog, sixty desktops on fresh addresses ask for it in turn: none
// is shown it, each is told how long to wait.
TEST_F(KioskNetnsTest, RotatingAddressesCannotReopenTheDialogTheUserClosed) {
  ASSERT_TRUE(net.add_many_addresses());
  auto kiosk = start_kiosk();
  const std::string show = "{\"action\":\"show_pairing\"}\n";
  EXPECT_EQ(
      test::in_netns(net.desktop,
                     [&] { return message_of(ask_kiosk(net.kiosk_ip, show, NetnsPair::many_address(0))); }),
      "Pairing modal opened");
  EXPECT_EQ(kiosk->call("kiosk_pairing_dialog_closed"), R"({"ok":null})");
  std::vector<std::pair<std::string, std::string>> asks;
  for (std::size_t i = 1; i <= 60; ++i) asks.emplace_back(NetnsPair::many_address(i), show);
  for (const auto& answer : test::in_netns(net.desktop, [&] { return ask_from_many(net.kiosk_ip, asks); })) {
    EXPECT_TRUE(waits_at_most(answer, "The pairing dialog was closed on the robot; ask again in ", 30))
        << answer;
  }
  EXPECT_EQ(events_named(*kiosk, "kiosk-pairing-open"), 1U);
  EXPECT_EQ(kiosk->finish(), 0);
}

}  // namespace
}  // namespace quorin
