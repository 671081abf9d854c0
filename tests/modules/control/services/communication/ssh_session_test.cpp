// The SSH session service against a real OpenSSH server on loopback.

#include "modules/control/services/communication/ssh_session.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/sshd_server.hpp"

namespace quorin::ssh_service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests' own limit for work that must succeed: far beyond what a loaded machine needs.
constexpr std::chrono::milliseconds kTestLimit = 120s;
// A limit for steps that can only time out (the server is silent), whatever the machine does.
constexpr std::chrono::milliseconds kSilenceLimit = 1s;

Clock::time_point soon() { return Clock::now() + kTestLimit; }

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MarkedOutputLine, TakesTheRestOfTheFirstCompleteLineAfterTheMark) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"m started\n", "started"},
      {"Welcome to the robot\nm  812 \r\n", "812"},  // a greeting before it is passed by
      {"m 12", std::nullopt},                        // not complete yet
      {"mm 1\nm\nx m 2\n", std::nullopt},            // another mark, no blank, not at the start
      {"m \n", ""},
      {"m a\r\r\nm b\n", "a"},
      {"m a\377b\n",
       "a\xEF\xBF\xBD"
       "b"},
      {"", std::nullopt},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(marked_output_line(output, "m"), line) << output;
}

TEST(ParsePort, AcceptsOnlyADecimalNumberUpTo65535) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"22", 22},
      {"0", 0},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"ssh", std::nullopt},
      {"+22", std::nullopt},
      {" 22", std::nullopt},
      {"0000022", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

class SshSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = known_hosts_path();
    ASSERT_TRUE(path.ok()) << path.error();
    known_hosts_ = *path;
    fs::create_directories(known_hosts_.parent_path());
    fs::remove(known_hosts_);
  }

  [[nodiscard]] Expected<Session> login(std::string_view password = test::SshdServer::kPassword) const {
    return create_session("127.0.0.1", robot_.port_text(), test::SshdServer::kUser, password, soon());
  }

  test::SshdServer robot_;
  fs::path known_hosts_;
};

TEST_F(SshSessionTest, FirstContactRecordsTheHostKeyInTheProgramsOwnFile) {
  auto session = login();
  ASSERT_TRUE(session.ok()) << session.error() << robot_.log();
  EXPECT_TRUE(session->alive());
  EXPECT_EQ(read_text(known_hosts_),
            "[127.0.0.1]:" + robot_.port_text() + " " + robot_.host_public_key() + "\n");
  EXPECT_EQ(known_hosts_.parent_path().filename(), "QuorinStudio");
  // The recorded key lets the next login in, and adds no second line.
  ASSERT_TRUE(login().ok());
  EXPECT_EQ(read_text(known_hosts_),
            "[127.0.0.1]:" + robot_.port_text() + " " + robot_.host_public_key() + "\n");
}

TEST_F(SshSessionTest, AChangedHostKeyIsRefusedNamingThePresentedFingerprint) {
  std::ofstream(known_hosts_) << "[127.0.0.1]:" << robot_.port_text() << " " << robot_.other_public_key()
                              << "\n";
  auto session = login();
  ASSERT_FALSE(session.ok());
  EXPECT_THAT(session.error(), StartsWith("Failed to connect: "));
  EXPECT_THAT(session.error(), HasSubstr(robot_.host_key_fingerprint()));
  // Nothing reached the password step.
  EXPECT_THAT(robot_.log(), Not(HasSubstr("password for")));
}

TEST_F(SshSessionTest, AWrongPasswordFailsAtTheTestChannel) {
  auto session = login("not-the-password");
  ASSERT_FALSE(session.ok());
  EXPECT_THAT(session.error(), StartsWith("Authentication failed: Failed to create channel: "));
}

// A TCP socket on a free loopback port, listening or not; closed when dropped.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = std::to_string(ntohs(address.sin_port));
  }
  ~LoopbackSocket() { ::close(fd); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd;
  std::string port;
};

TEST_F(SshSessionTest, BadAddressesFailToConnect) {
  // A port nobody listens on: bound here, never listened on.
  const LoopbackSocket unused(false);
  const std::string closed_port = unused.port;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "ssh"},
      {"127.0.0.1", ""},
      {"127.0.0.1", "65536"},
      {"127.0.0.1", closed_port},
  };
  for (const auto& [host, port] : cases) {
    auto session = create_session(host, port, test::SshdServer::kUser, test::SshdServer::kPassword, soon());
    ASSERT_FALSE(session.ok()) << host << ":" << port;
    EXPECT_THAT(session.error(), StartsWith("Failed to connect: ")) << host << ":" << port;
  }
}

TEST_F(SshSessionTest, AServerThatAcceptsAndStaysSilentTimesOut) {
  const LoopbackSocket listener(true);
  // The kernel completes the TCP handshake from the backlog; nothing is ever said.
  auto session = create_session("127.0.0.1", listener.port, "kestrova", "x", Clock::now() + kSilenceLimit);
  ASSERT_FALSE(session.ok());
  EXPECT_THAT(session.error(), StartsWith("Failed to connect: the key exchange timed out after "));
}

TEST_F(SshSessionTest, TheMarkedLineOfTheOutput) {
  struct Case {
    std::string command;
    std::chrono::milliseconds limit;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"echo m started", kTestLimit, "started"},
      {"echo Welcome; echo m 812", kTestLimit, "812"},
      // The answer is taken once its line is complete; waiting for the end would run into the limit.
      {"printf 'm 12\\n'; sleep 300", kTestLimit, "12"},
      {"echo m on-stderr >&2", kTestLimit, std::nullopt},
      {"exit 3", kTestLimit, std::nullopt},
      {"sleep 300", kSilenceLimit, std::nullopt},
  };
  auto session = login();
  ASSERT_TRUE(session.ok()) << session.error();
  for (const auto& c : cases) {
    auto line = execute_command_marked_line(*session, c.command, "m", Clock::now() + c.limit);
    ASSERT_TRUE(line.ok()) << c.command << ": " << line.error();
    EXPECT_EQ(*line, c.line) << c.command;
  }
}

TEST_F(SshSessionTest, ACommandLineIsWaitedForUntilItEnds) {
  auto session = login();
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path marker = robot_.home() / "ran";
  ASSERT_TRUE(execute_command(*session, "sleep 0.3; touch ~/ran", soon()).ok());
  // Done means done on the robot, not just sent.
  EXPECT_TRUE(fs::exists(marker));

  auto failed = execute_command(*session, "exit 3", soon());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to execute command: the command ended with exit status 3");

  auto slow = execute_command(*session, "sleep 300", Clock::now() + kSilenceLimit);
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error(),
              StartsWith("Failed to execute command: waiting for the command's end timed out after "));
  // The session is still good for the next line.
  EXPECT_TRUE(execute_command(*session, "true", soon()).ok());
}

TEST_F(SshSessionTest, ProbeLogsInAndAnswersTrue) {
  RemoteConfig config = robot_.config();
  auto probed = connect_and_probe(config, soon());
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_TRUE(*probed);
  config.password = "wrong";
  probed = connect_and_probe(config, soon());
  ASSERT_FALSE(probed.ok());
  EXPECT_THAT(probed.error(), StartsWith("Authentication failed: Failed to create channel: "));
}

TEST_F(SshSessionTest, PoolLendsASessionOnlyForTheSameRobotAndLogin) {
  RemoteConfig config = robot_.config();
  SessionPool pool;
  auto session = login();
  ASSERT_TRUE(session.ok());
  pool.give_back("arm1", config, std::move(*session));
  RemoteConfig other = config;
  other.password = "changed";
  EXPECT_FALSE(pool.take("arm1", other).has_value());
  EXPECT_FALSE(pool.take("arm2", config).has_value());
  auto lent = pool.take("arm1", config);
  ASSERT_TRUE(lent.has_value());
  EXPECT_TRUE(execute_command(*lent, "true", soon()).ok());
  EXPECT_FALSE(pool.take("arm1", config).has_value());  // one caller at a time
  pool.give_back("arm1", config, std::move(*lent));
  pool.drop("arm1");
  EXPECT_FALSE(pool.take("arm1", config).has_value());
}

TEST_F(SshSessionTest, AnIdleSessionEndsOnItsOwnAtTheIdleLimit) {
  SessionPool pool(200ms);
  auto session = login();
  ASSERT_TRUE(session.ok()) << session.error();
  // The server's side of this one connection.
  const auto server_side = robot_.session_processes();
  ASSERT_FALSE(server_side.empty());
  pool.give_back("arm1", robot_.config(), std::move(*session));
  // Nobody calls the pool again: the session ends all the same, and the server sees it go.
  EXPECT_TRUE(test::SshdServer::wait_for_exit(server_side)) << ::testing::PrintToString(server_side);
  EXPECT_FALSE(pool.take("arm1", robot_.config()).has_value());
}

// A robot that stops answering: each step ends at the deadline, and its error names the step
// and how long it waited, never an unknown error.
TEST_F(SshSessionTest, StepsOnASilentRobotEndAtTheDeadlineNamingThemselves) {
  auto session = login();
  ASSERT_TRUE(session.ok()) << session.error();
  robot_.freeze();
  auto channel = Channel::open(*session, Clock::now() + kSilenceLimit);
  auto login_again = create_session("127.0.0.1", robot_.port_text(), test::SshdServer::kUser,
                                    test::SshdServer::kPassword, Clock::now() + kSilenceLimit);
  robot_.thaw();
  ASSERT_FALSE(channel.ok());
  EXPECT_THAT(channel.error(), StartsWith("Failed to create channel: opening the channel timed out after "));
  ASSERT_FALSE(login_again.ok());
  EXPECT_THAT(login_again.error(), StartsWith("Failed to connect: the key exchange timed out after "));
}

}  // namespace
}  // namespace quorin::ssh_service
