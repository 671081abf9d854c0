// config.json and remote_config.json through the four commands, on real files in the test's HOME.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "configuration_test_support.hpp"
#include "core/json/record_file.hpp"
#include "services/credentials/credential_store.hpp"
#include "support/quorin_ipc.hpp"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// The robots' passwords go to an owner-only credential file of the test's own.
class ConfigFilesTest : public ConfigurationTest {
 protected:
  void SetUp() override {
    ConfigurationTest::SetUp();
    credential_file_ = folder_ / "credentials.json";
    ASSERT_TRUE(app_.states().manage(
        std::make_shared<credentials::CredentialStore>(credentials::open_credential_file(credential_file_))));
  }
  void TearDown() override {
    unsetenv("KESTROVA_DEFAULT_ROBOT_PASSWORD");
    ConfigurationTest::TearDown();
  }
  fs::path credential_file_;
};

constexpr std::string_view kDefaultConfigFile = R"({
  "leader_arms": {
    "main": {
      "port": "COM18"
    }
  },
  "follower_arms": {
    "main": {
      "port": "COM21"
    }
  },
  "cameras": {
    "main": {
      "type": "opencv",
      "camera_index": 0,
      "fps": 30,
      "width": 640,
      "height": 480,
      "color_mode": "rgb"
    }
  }
})";

TEST_F(ConfigFilesTest, ReadConfigOfNewRobotWritesAndAnswersTheDefault) {
  const json::Value answer = ok("read_config", R"({"nickname":"arm one"})");
  const fs::path file = lerobot_cache() / "arm one" / "config.json";
  EXPECT_EQ(slurp(file), kDefaultConfigFile);
  EXPECT_EQ(answer, *json::parse(kDefaultConfigFile));
}

TEST_F(ConfigFilesTest, ReadAnswersTheStoredFileWithoutRewritingIt) {
  const std::string stored =
      R"({"cameras":{},"follower_arms":{"x":{"port":"/dev/ttyACM1"}},"leader_arms":{},"extra":1})";
  write_file(lerobot_cache() / "bot" / "config.json", stored);
  const json::Value answer = ok("read_config", R"({"nickname":"bot"})");
  EXPECT_EQ(json::to_string(answer),
            R"({"leader_arms":{},"follower_arms":{"x":{"port":"/dev/ttyACM1"}},"cameras":{}})");
  EXPECT_EQ(slurp(lerobot_cache() / "bot" / "config.json"), stored);
}

TEST_F(ConfigFilesTest, WriteConfigReplacesTheFileAndDropsUnknownMembers) {
  ok("write_config",
     R"({"nickname":"bot","config":{"leader_arms":{},"follower_arms":{},"cameras":{},"x":true}})");
  EXPECT_EQ(slurp(lerobot_cache() / "bot" / "config.json"),
            "{\n  \"leader_arms\": {},\n  \"follower_arms\": {},\n  \"cameras\": {}\n}");
  EXPECT_EQ(json::to_string(ok("read_config", R"({"nickname":"bot"})")),
            R"({"leader_arms":{},"follower_arms":{},"cameras":{}})");
}

TEST_F(ConfigFilesTest, ReadRemoteConfigOfNewRobotKeepsTheDefaultPasswordOutOfTheFile) {
  setenv("KESTROVA_DEFAULT_ROBOT_PASSWORD", "factory-pass", 1);
  const json::Value answer = ok("read_remote_config", R"({"nickname":"bot"})");
  EXPECT_EQ(
      json::to_string(answer),
      R"({"remote_ip":"","remote_port":"22","username":"kestrova","password":"factory-pass",)"
      R"("left_arm_port":"/dev/ttyACM0","right_arm_port":"/dev/ttyACM1","keyboard":"keyboard","fps":30})");
  const std::string file = slurp(lerobot_cache() / "bot" / "remote_config.json");
  EXPECT_EQ(file,
            "{\n  \"remote_ip\": \"\",\n  \"remote_port\": \"22\",\n  \"username\": \"kestrova\",\n"
            "  \"password\": \"\",\n  \"left_arm_port\": \"/dev/ttyACM0\",\n  \"right_arm_port\": "
            "\"/dev/ttyACM1\",\n"
            "  \"keyboard\": \"keyboard\",\n  \"fps\": 30\n}");
}

TEST_F(ConfigFilesTest, DefaultPasswordIsEmptyWithoutTheSetting) {
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"bot"})"), "password"), "");
}

TEST_F(ConfigFilesTest, PasswordGoesToTheCredentialStoreAndComesBackFromIt) {
  ok("write_remote_config", R"({"nickname":"bot","config":{"remote_ip":"10.0.0.7","remote_port":"2222",)"
                            R"("username":"pi","password":"hunter2-secret","left_arm_port":"a",)"
                            R"("right_arm_port":"b","keyboard":"k","fps":15}})");
  const std::string file = slurp(lerobot_cache() / "bot" / "remote_config.json");
  EXPECT_EQ(file.find("hunter2-secret"), std::string::npos) << file;
  EXPECT_NE(file.find("\"password\": \"\""), std::string::npos) << file;
  const json::Value back = ok("read_remote_config", R"({"nickname":"bot"})");
  EXPECT_EQ(text(back, "remote_ip"), "10.0.0.7");
  EXPECT_EQ(text(back, "remote_port"), "2222");
  EXPECT_EQ(text(back, "password"), "hunter2-secret");

  // Replaced, then emptied: an empty password leaves nothing in the store.
  ok("write_remote_config",
     R"({"nickname":"bot","config":{"remote_ip":"h","remote_port":"22","username":"u",)"
     R"("password":"second","left_arm_port":"","right_arm_port":"","keyboard":"","fps":1}})");
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"bot"})"), "password"), "second");
  EXPECT_EQ(slurp(credential_file_).find("hunter2-secret"), std::string::npos);
  ok("write_remote_config",
     R"({"nickname":"bot","config":{"remote_ip":"h","remote_port":"22","username":"u",)"
     R"("password":"","left_arm_port":"","right_arm_port":"","keyboard":"","fps":1}})");
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"bot"})"), "password"), "");
  EXPECT_EQ(slurp(credential_file_).find("second"), std::string::npos);
}

TEST_F(ConfigFilesTest, EachRobotHasItsOwnPassword) {
  for (const char* nickname : {"a", "b"}) {
    json::Value config = *json::parse(R"({"remote_ip":"h","remote_port":"22","username":"u","password":"",)"
                                      R"("left_arm_port":"","right_arm_port":"","keyboard":"","fps":1})");
    config.as_object()["password"] = json::Value(std::string("pw-") + nickname);
    ok_value("write_remote_config",
             json::Value(json::Object{{"nickname", json::Value(nickname)}, {"config", config}}));
  }
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"a"})"), "password"), "pw-a");
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"b"})"), "password"), "pw-b");
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"c"})"), "password"), "");
}

TEST_F(ConfigFilesTest, PasswordLeftInAnOlderFileIsAnsweredAsItStandsAndMovedAtTheNextWrite) {
  write_file(lerobot_cache() / "bot" / "remote_config.json",
             R"({"remote_ip":"h","remote_port":"22","username":"u","password":"old","left_arm_port":"",)"
             R"("right_arm_port":"","keyboard":"","fps":0})");
  json::Value read = ok("read_remote_config", R"({"nickname":"bot"})");
  EXPECT_EQ(text(read, "password"), "old");
  ok_value("write_remote_config",
           json::Value(json::Object{{"nickname", json::Value("bot")}, {"config", read}}));
  EXPECT_EQ(slurp(lerobot_cache() / "bot" / "remote_config.json").find("old"), std::string::npos);
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"bot"})"), "password"), "old");
}

TEST_F(ConfigFilesTest, PasswordThatCannotBeStoredLeavesTheFileUntouched) {
  // A folder where the credential file belongs: the store cannot write it.
  fs::create_directories(credential_file_ / "in-the-way");
  const std::string before =
      R"({"remote_ip":"h","remote_port":"22","username":"u","password":"","left_arm_port":"",)"
      R"("right_arm_port":"","keyboard":"","fps":0})";
  write_file(lerobot_cache() / "bot" / "remote_config.json", before);
  const std::string error =
      fails("write_remote_config", R"({"nickname":"bot","config":{"remote_ip":"new","remote_port":"22",)"
                                   R"("username":"u","password":"pw","left_arm_port":"","right_arm_port":"",)"
                                   R"("keyboard":"","fps":1}})");
  EXPECT_NE(error.find("is refused: it is not a regular file"), std::string::npos) << error;
  EXPECT_EQ(slurp(lerobot_cache() / "bot" / "remote_config.json"), before);
  EXPECT_NE(fails("read_remote_config", R"({"nickname":"bot"})").find("is refused: it is not a regular file"),
            std::string::npos);
}

TEST_F(ConfigFilesTest, FileThatDoesNotDecodeFailsAndStaysAsItWas) {
  struct Case {
    std::string_view command;
    std::string_view file_name;
    std::string_view content;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"read_remote_config", "remote_config.json",
       R"({"remote_ip":"","remote_port":"22","username":"u","password":"","left_arm_port":"",)"
       R"("right_arm_port":"","keyboard":""})",
       "missing field `fps`"},
      {"read_remote_config", "remote_config.json",
       R"({"remote_ip":"","remote_port":22,"username":"u","password":"","left_arm_port":"",)"
       R"("right_arm_port":"","keyboard":"","fps":1})",
       "invalid type"},
      {"read_config", "config.json",
       R"({"leader_arms":{},"follower_arms":{},"cameras":{"c":{"type":"o","camera_index":0,"fps":-1,)"
       R"("width":1,"height":1,"color_mode":"rgb"}}})",
       ""},
      {"read_config", "config.json",
       R"({"leader_arms":{},"follower_arms":{},"cameras":{"c":{"type":"o","camera_index":0,"fps":30.5,)"
       R"("width":1,"height":1,"color_mode":"rgb"}}})",
       ""},
      {"read_config", "config.json", R"({"leader_arms":{},"leader_arms":{},"follower_arms":{},"cameras":{}})",
       "duplicate field `leader_arms`"},
      {"read_config", "config.json", "", "line 1 column 0"},
      {"read_config", "config.json", R"({"leader_arms":{},"follower_arms":{},"cameras":{}} x)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const fs::path file = lerobot_cache() / "bot" / c.file_name;
    write_file(file, c.content);
    const std::string error = fails(std::string(c.command), R"({"nickname":"bot"})");
    EXPECT_EQ(error.rfind("Failed to parse config file: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    EXPECT_EQ(slurp(file), c.content);
  }
}

TEST_F(ConfigFilesTest, FileThatIsNotUtf8FailsWithTheStreamText) {
  write_file(lerobot_cache() / "bot" / "config.json", "{\"leader_arms\xff\":{}}");
  EXPECT_EQ(fails("read_config", R"({"nickname":"bot"})"), "stream did not contain valid UTF-8");
}

TEST_F(ConfigFilesTest, NicknameThatIsNotOnePathSegmentTouchesNothing) {
  for (const std::string_view nickname : {"..", "a/b", "", "../../escape"}) {
    SCOPED_TRACE(nickname);
    json::Object args{{"nickname", json::Value(nickname)}};
    fails_value("read_config", json::Value(args));
    fails_value("read_remote_config", json::Value(args));
    args.emplace("config", *json::parse(R"({"leader_arms":{},"follower_arms":{},"cameras":{}})"));
    fails_value("write_config", json::Value(args));
  }
  EXPECT_FALSE(fs::exists(lerobot_cache()));
}

TEST_F(ConfigFilesTest, FolderThatCannotBeMadeGivesTheSystemText) {
  write_file(lerobot_cache(), "a plain file where the cache folder belongs");
  EXPECT_NE(fails("read_config", R"({"nickname":"bot"})").find("(os error "), std::string::npos);
}

// What is not a regular file of the program's own in place of a robot's file is refused at
// once by every command that reads or writes it, named, never followed and never waited on: a
// link's target keeps its content, and a FIFO holds nothing up.
TEST_F(ConfigFilesTest, ALinkAFifoOrAFolderInPlaceOfARobotsFileIsRefusedAtOnce) {
  const fs::path outside = folder_ / "outside";
  const std::string outside_text = R"({"remote_ip":"elsewhere"})";
  const std::string link = "it is a symbolic link, which is not followed";
  const std::string other = "it is not a regular file (a FIFO, a folder, a socket or a device)";
  struct File {
    fs::path at;
    std::string label;
    std::string read;  // command, args
    std::string args;
  };
  const File files[] = {
      {lerobot_cache() / "bot" / "config.json", "config file", "read_config", R"({"nickname":"bot"})"},
      {lerobot_cache() / "bot" / "remote_config.json", "config file", "read_remote_config",
       R"({"nickname":"bot"})"},
      {lerobot_cache() / "calibration" / "robots" / "so100_follower" / "bot.json", "calibration file",
       "read_calibration", R"({"robotType":"so100_follower","nickname":"bot"})"},
      {lerobot_cache() / "calibration" / "robots" / "so100_follower" / "bot.json", "calibration file",
       "get_calibration_modified_at", R"({"robotType":"so100_follower","nickname":"bot"})"},
  };
  struct Kind {
    std::string what;
    void (*make)(const fs::path& at, const fs::path& outside);
    const std::string* reason;
  } kinds[] = {
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, &other},
      {"link to a file",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "file.json", at); }, &link},
      {"link to a folder",
       [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); }, &link},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, &other},
  };
  for (const auto& file : files) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(file.read + ", " + kind.what);
      fs::remove_all(lerobot_cache());
      fs::create_directories(file.at.parent_path());
      fs::remove_all(outside);
      fs::create_directories(outside);
      write_file(outside / "file.json", outside_text);
      kind.make(file.at, outside);
      EXPECT_EQ(fails(file.read, file.args),
                "The " + file.label + " " + file.at.string() + " is refused: " + *kind.reason);
      EXPECT_EQ(slurp(outside / "file.json"), outside_text);
      EXPECT_EQ(test::names_in(outside), std::vector<std::string>{"file.json"});
    }
  }
  // A link in place of the robot's own folder is not followed either.
  fs::remove_all(lerobot_cache());
  fs::create_directories(lerobot_cache());
  fs::create_directory_symlink(outside, lerobot_cache() / "bot");
  EXPECT_EQ(fails("read_config", R"({"nickname":"bot"})"),
            "The config file " + (lerobot_cache() / "bot" / "config.json").string() + " is refused: " + link);
  EXPECT_EQ(test::names_in(outside), std::vector<std::string>{"file.json"});
}

// Whether `count` processes wait for the flock of the file `lock` (as /proc/locks shows them).
bool waiting_for(const fs::path& lock, std::size_t count) {
  struct stat info {};
  if (::stat(lock.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::size_t waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++waiting;
  }
  return waiting >= count;
}

// Two programs on one data folder: one writes a new robot's files while the other reads them,
// both let go at the same moment. The write is kept whichever goes first, the password with it,
// and the read answers either the default (it went first) or the write. The test holds the
// files' lock until both programs wait for it.
TEST_F(ConfigFilesTest, AReadBesideAWriteInAnotherProgramNeverReplacesTheWrite) {
  test::IpcSession writer;
  test::IpcSession reader;
  ASSERT_TRUE(writer.started());
  ASSERT_TRUE(reader.started());
  const std::string remote =
      R"({"remote_ip":"10.1.2.3","remote_port":"2222","username":"pilot","password":"secret-pw",)"
      R"("left_arm_port":"/dev/ttyACM0","right_arm_port":"/dev/ttyACM1","keyboard":"keyboard","fps":15})";
  const std::string config =
      R"({"leader_arms":{},"follower_arms":{"one":{"port":"/dev/ttyUSB9"}},"cameras":{}})";
  for (int round = 0; round < 6; ++round) {
    const std::string nickname = "robot-" + std::to_string(round);
    SCOPED_TRACE(nickname);
    const bool remote_round = round % 2 == 0;
    const fs::path file = lerobot_cache() / nickname / (remote_round ? "remote_config.json" : "config.json");
    json::StoredFile stored("config file", lerobot_cache(), fs::path(nickname) / file.filename());
    std::optional<json::StoredFile::Locked> held;
    {
      auto locked = stored.lock();
      ASSERT_TRUE(locked.ok()) << locked.error();
      held.emplace(std::move(*locked));
    }
    const std::string nick = R"("nickname":")" + nickname + R"(")";
    if (remote_round) {
      writer.send(R"({"cmd":"write_remote_config","args":{)" + nick + R"(,"config":)" + remote + "}}");
      reader.send(R"({"cmd":"read_remote_config","args":{)" + nick + "}}");
    } else {
      writer.send(R"({"cmd":"write_config","args":{)" + nick + R"(,"config":)" + config + "}}");
      reader.send(R"({"cmd":"read_config","args":{)" + nick + "}}");
    }
    while (!waiting_for(stored.lock_path(), 2)) ASSERT_TRUE(::usleep(1000) == 0 || errno == EINTR);
    held.reset();
    EXPECT_EQ(writer.answer(), R"({"ok":null})");
    const auto read = json::parse(reader.answer());
    ASSERT_TRUE(read.ok());
    const json::Value* answered = read->find("ok");
    ASSERT_NE(answered, nullptr) << json::to_string(*read);
    const auto now = json::parse(remote_round ? reader.call("read_remote_config", "{" + nick + "}")
                                              : reader.call("read_config", "{" + nick + "}"));
    ASSERT_TRUE(now.ok());
    const json::Value written = *json::parse(remote_round ? remote : config);
    ASSERT_NE(now->find("ok"), nullptr) << json::to_string(*now);
    EXPECT_EQ(*now->find("ok"), written) << "the write is kept, password and all";
    if (remote_round) {
      const std::string ip = answered->find("remote_ip")->as_string();
      EXPECT_TRUE(ip.empty() || *answered == written) << json::to_string(*answered);
      EXPECT_EQ(slurp(file).find("secret-pw"), std::string::npos);
    }
  }
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_EQ(reader.finish(), 0);
}

}  // namespace
}  // namespace quorin::test
