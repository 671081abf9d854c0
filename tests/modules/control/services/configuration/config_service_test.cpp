// config.json and remote_config.json through the four commands, on real files in the test's HOME.

#include "modules/control/services/configuration/config_service.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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
#include "core/platform/file_lock.hpp"
#include "services/credentials/credential_store.hpp"
#include "support/forked.hpp"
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
            "The config file " + (lerobot_cache() / "bot" / "config.json").string() +
                " is refused: its folder " + (lerobot_cache() / "bot").string() +
                " is a symbolic link, which is not followed");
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

// A robot's remote configuration with this address and password, in its file form otherwise.
RemoteConfig remote_with(std::string ip, std::string password) {
  RemoteConfig config = configuration::default_remote_config(std::nullopt);
  config.remote_ip = std::move(ip);
  config.password = std::move(password);
  return config;
}

// What a robot's file and password read as, or the read's error.
std::string read_as(std::string_view nickname, credentials::CredentialStore& store) {
  auto read = configuration::read_remote_config(nickname, std::nullopt, store);
  return read ? read->remote_ip + " / " + read->password : "error: " + read.error();
}

// A file system that fills at every step of a write of a robot's remote configuration, whose file
// and password go to two stores (the robot's file and the credential file, both on one small file
// system of a mount namespace of the test's own): whatever step runs out of room, the robot reads
// as acknowledged before, file and password alike, and the error names what failed; or the write
// is whole. Each room from none to enough is tried, for a changed password, an emptied one and a
// new robot.
TEST_F(ConfigFilesTest, AFullDiskAtAnyStepOfAWriteLeavesTheFileAndThePasswordAsAcknowledged) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const fs::path disk = lerobot_cache();
  fs::create_directories(disk);
  const pid_t child = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      std::perror("mount namespace");
      return false;
    }
    credentials::CredentialStore store(
        credentials::open_credential_file(disk / "store" / "credentials.json"));
    struct Case {
      const char* what;
      std::string nickname;
      std::optional<RemoteConfig> before;
      RemoteConfig write;
    } cases[] = {
        {"changed password", "arm", remote_with("10.0.0.1", "OLD-PW"), remote_with("10.0.0.2", "NEW-PW")},
        {"emptied password", "arm", remote_with("10.0.0.1", "OLD-PW"), remote_with("10.0.0.2", "")},
        {"new robot", "fresh", std::nullopt, remote_with("10.0.0.2", "NEW-PW")},
    };
    bool whole = true;
    for (const auto& c : cases) {
      bool file_failed = false, store_failed = false, succeeded = false;
      for (int free_pages = 0; free_pages <= 8 && !succeeded; ++free_pages) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path(), ec);
        if (c.before && !configuration::write_remote_config(c.nickname, *c.before, store)) return false;
        // The default a new robot reads as, before the disk fills (it writes nothing then).
        const std::string acknowledged =
            c.before ? c.before->remote_ip + " / " + c.before->password : std::string(" / ");
        {
          std::ofstream filler(disk / "filler", std::ios::binary);
          const std::string page(4096, 'x');
          while (filler.write(page.data(), page.size()) && filler.flush()) {
          }
        }
        const std::uintmax_t filled = fs::file_size(disk / "filler", ec);
        const std::uintmax_t room = 4096U * static_cast<std::uintmax_t>(free_pages);
        fs::resize_file(disk / "filler", filled > room ? filled - room : 0, ec);
        Status written = configuration::write_remote_config(c.nickname, c.write, store);
        fs::remove(disk / "filler");
        const std::string now = read_as(c.nickname, store);
        const std::string wanted = c.write.remote_ip + " / " + c.write.password;
        if (written) {
          succeeded = true;
          if (now != wanted) {
            std::fprintf(stderr, "%s, %d pages: acknowledged %s, reads %s\n", c.what, free_pages,
                         wanted.c_str(), now.c_str());
            whole = false;
          }
          continue;
        }
        const std::string& error = written.error();
        // The file's step, or the note of the password's change that comes before it.
        const std::string file = (disk / c.nickname / "remote_config.json").string();
        file_failed =
            file_failed ||
            error.find("The config file " + file + " cannot be read or written: No space left") == 0 ||
            error.find("The write note " + file + ".write-note cannot be read or written: No space left") ==
                0;
        store_failed = store_failed || error.find("credential store") != std::string::npos;
        // A new robot's read after a failed write makes its default file; compare the first read.
        if (now != acknowledged) {
          std::fprintf(stderr, "%s, %d pages: failed with %s, reads %s instead of %s\n", c.what, free_pages,
                       error.c_str(), now.c_str(), acknowledged.c_str());
          whole = false;
        }
        if (error.find("No space left on device") == std::string::npos) {
          std::fprintf(stderr, "%s, %d pages: the error does not say the disk is full: %s\n", c.what,
                       free_pages, error.c_str());
          whole = false;
        }
      }
      if (!file_failed || !store_failed || !succeeded) {
        std::fprintf(stderr, "%s: file failed %d, store failed %d, succeeded %d\n", c.what, file_failed,
                     store_failed, succeeded);
        whole = false;
      }
    }
    return whole;
  });
  EXPECT_EQ(exit_code(child), 0);
}

// A store that works, but when armed puts a folder in place of the robot's file as the password
// is changed, so that the file's rename, the write's last step, fails.
class RenameBreakingStore : public credentials::CredentialBackend {
 public:
  RenameBreakingStore(fs::path file, fs::path in_the_way)
      : inner_(credentials::open_credential_file(std::move(file))), in_the_way_(std::move(in_the_way)) {}
  [[nodiscard]] std::string description() const override { return "test store"; }
  Expected<std::optional<std::string>> read(const credentials::EntryKey& key) override {
    return inner_->read(key);
  }
  Status store(const credentials::EntryKey& key, std::string_view secret) override {
    if (armed_) {
      armed_ = false;
      fs::remove(in_the_way_);
      fs::create_directories(in_the_way_ / "child");
    }
    return inner_->store(key, secret);
  }
  Status remove(const credentials::EntryKey& key) override {
    if (armed_) {
      armed_ = false;
      fs::remove(in_the_way_);
      fs::create_directories(in_the_way_ / "child");
    }
    return inner_->remove(key);
  }
  bool armed_ = false;

 private:
  std::unique_ptr<credentials::CredentialBackend> inner_;
  fs::path in_the_way_;
};

// The last step of a write fails once the password is changed: the password stored before is put
// back (or the new robot's removed), and the error names the file.
TEST_F(ConfigFilesTest, AWriteWhoseFileCannotBeRenamedInPutsThePasswordBack) {
  const fs::path file = lerobot_cache() / "arm" / "remote_config.json";
  for (const std::string new_password : {"NEW-PW", ""}) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(new_password + (existed ? ", existing robot" : ", new robot"));
      fs::remove_all(lerobot_cache());
      fs::remove_all(folder_ / "store");
      auto backend = std::make_unique<RenameBreakingStore>(folder_ / "store" / "credentials.json", file);
      RenameBreakingStore& breaking = *backend;
      credentials::CredentialStore store(std::move(backend));
      if (existed) {
        ASSERT_TRUE(configuration::write_remote_config("arm", remote_with("10.0.0.1", "OLD-PW"), store));
      }
      breaking.armed_ = true;
      Status written =
          configuration::write_remote_config("arm", remote_with("10.0.0.2", new_password), store);
      if (!existed && new_password.empty()) {
        // Nothing to change in the store: the folder never came.
        EXPECT_TRUE(written.ok()) << written.error();
        continue;
      }
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().find("The config file " + file.string() + " cannot be read or written: "), 0U)
          << written.error();
      auto password = store.read(credentials::robot_password_entry("arm"));
      ASSERT_TRUE(password.ok());
      EXPECT_EQ(*password, existed ? std::optional<std::string>("OLD-PW") : std::nullopt);
    }
  }
}

// A store that stops its process (SIGSTOP) before and after each change it makes, at the
// `stop_at`-th of these points: a program held at that step of a write, for the test to kill.
class StoppingStore : public credentials::CredentialBackend {
 public:
  StoppingStore(fs::path file, int stop_at)
      : inner_(credentials::open_credential_file(std::move(file))), stop_at_(stop_at) {}
  [[nodiscard]] std::string description() const override { return "test store"; }
  Expected<std::optional<std::string>> read(const credentials::EntryKey& key) override {
    return inner_->read(key);
  }
  Status store(const credentials::EntryKey& key, std::string_view secret) override {
    point();
    Status done = inner_->store(key, secret);
    point();
    return done;
  }
  Status remove(const credentials::EntryKey& key) override {
    point();
    Status done = inner_->remove(key);
    point();
    return done;
  }

 private:
  void point() {
    if (reached_++ == stop_at_) ::raise(SIGSTOP);
  }
  std::unique_ptr<credentials::CredentialBackend> inner_;
  int stop_at_;
  int reached_ = 0;
};

// A write of a robot's remote configuration in a program killed (SIGKILL) at each step of it, from
// its note to its end: the next read answers the file and the password acknowledged before, or
// the whole new write, never the one with the other; no kept password and no note stay behind.
TEST_F(ConfigFilesTest, AWriteKilledAtAnyStepLeavesTheFileAndThePasswordOfOneWrite) {
  const fs::path file = lerobot_cache() / "arm" / "remote_config.json";
  const fs::path store_file = folder_ / "store" / "credentials.json";
  struct Case {
    std::string name;
    std::optional<RemoteConfig> before;
    RemoteConfig after;
  };
  const Case cases[] = {
      {"changed password", remote_with("10.0.0.1", "OLD-PW"), remote_with("10.0.0.2", "NEW-PW")},
      {"emptied password", remote_with("10.0.0.1", "OLD-PW"), remote_with("10.0.0.2", "")},
      {"new robot", std::nullopt, remote_with("10.0.0.2", "NEW-PW")},
  };
  for (const Case& c : cases) {
    bool ended = false;
    int kills = 0;
    for (int stop_at = 0; !ended; ++stop_at) {
      SCOPED_TRACE(c.name + ", stopped at point " + std::to_string(stop_at));
      fs::remove_all(lerobot_cache());
      fs::remove_all(folder_ / "store");
      if (c.before) {
        credentials::CredentialStore store(credentials::open_credential_file(store_file));
        ASSERT_TRUE(configuration::write_remote_config("arm", *c.before, store));
      }
      const pid_t writer = test::in_child([&] {
        credentials::CredentialStore store(std::make_unique<StoppingStore>(store_file, stop_at));
        return configuration::write_remote_config("arm", c.after, store).ok();
      });
      ASSERT_GT(writer, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
      if (WIFSTOPPED(status)) {
        ++kills;
        ::kill(writer, SIGKILL);
        ASSERT_EQ(test::exit_code(writer), 128 + SIGKILL);
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ended = true;
      }
      credentials::CredentialStore store(credentials::open_credential_file(store_file));
      auto read = configuration::read_remote_config("arm", std::nullopt, store);
      ASSERT_TRUE(read.ok()) << read.error();
      const bool is_after = read->remote_ip == c.after.remote_ip;
      if (ended) {
        EXPECT_TRUE(is_after);
      }
      const RemoteConfig expected =
          is_after ? c.after : c.before.value_or(configuration::default_remote_config(std::nullopt));
      EXPECT_EQ(read->remote_ip, expected.remote_ip);
      EXPECT_EQ(read->password, expected.password);
      auto kept = store.read(credentials::robot_password_before_write_entry("arm"));
      ASSERT_TRUE(kept.ok());
      EXPECT_EQ(*kept, std::nullopt);
      EXPECT_FALSE(fs::exists(fs::path(file.string() + ".write-note")));
      for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
      }
    }
    // The note, the kept password, the password's change and the rename each came between stops.
    EXPECT_GE(kills, c.before ? 4 : 2);
  }
}

// A program stopped while it holds a robot's file lock, and another stopped inside the credential
// store (holding the credential file's lock): the others' commands answer within the lock's bound
// with an error that names the stopped program, on the runtime's threads (never the window's event
// loop), in this program and in a second one; once the stopped programs end, the same writes pass.
TEST_F(ConfigFilesTest, AStoppedProgramHoldingALockKeepsNoCommandWaitingAndIsNamed) {
  const auto default_file = credentials::default_credential_file();
  ASSERT_TRUE(default_file);
  json::StoredFile robot_a("config file", lerobot_cache(), fs::path("arm-a") / "remote_config.json");
  std::optional<json::StoredFile::Locked> in_child_a;
  const pid_t holder_a = test::stopped_holding([&] {
    auto locked = robot_a.lock();
    if (!locked) return false;
    in_child_a.emplace(std::move(*locked));
    return true;
  });
  platform::FileLock ours, theirs;
  const pid_t holder_store = test::stopped_holding(
      [&] { return ours.lock(credential_file_) == 0 && theirs.lock(*default_file) == 0; });
  ASSERT_GT(holder_a, 0);
  ASSERT_GT(holder_store, 0);
  const std::string write_b =
      R"({"nickname":"arm-b","config":{"remote_ip":"10.0.0.2","remote_port":"22","username":"u",)"
      R"("password":"pw-b","left_arm_port":"","right_arm_port":"","keyboard":"","fps":1}})";
  const std::string held_a = "is writing it and did not finish within 5 s";
  auto names = [](const std::string& error, pid_t pid) {
    return error.find("another Quorin Studio process (pid " + std::to_string(pid) + ")") != std::string::npos;
  };
  {
    auto read = app_.invoke("read_remote_config", json::parse(R"({"nickname":"arm-a"})").value());
    ASSERT_TRUE(read.result && !read.result->ok());
    EXPECT_NE(read.answered_on, std::this_thread::get_id());
    EXPECT_TRUE(names(read.result->error(), holder_a)) << read.result->error();
    EXPECT_NE(read.result->error().find(held_a), std::string::npos) << read.result->error();
    auto write = app_.invoke("write_remote_config", json::parse(write_b).value());
    ASSERT_TRUE(write.result && !write.result->ok());
    EXPECT_NE(write.answered_on, std::this_thread::get_id());
    EXPECT_TRUE(names(write.result->error(), holder_store)) << write.result->error();
    EXPECT_FALSE(fs::exists(lerobot_cache() / "arm-b" / "remote_config.json"));
  }
  {
    // No Secret Service: the second program keeps its passwords in the data folder's file too.
    test::IpcSession other(IpcStart{
        {},
        environment_with({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "no-bus").string()}}),
        {}});
    ASSERT_TRUE(other.started());
    const std::string read = other.call("read_remote_config", std::string(R"({"nickname":"arm-a"})"));
    EXPECT_TRUE(names(read, holder_a)) << read;
    const std::string write = other.call("write_remote_config", write_b);
    EXPECT_TRUE(names(write, holder_store)) << write;
    EXPECT_EQ(other.call("get_app_mode", std::string("{}")), R"({"ok":false})");
    EXPECT_EQ(other.finish(), 0);
  }
  for (const pid_t pid : {holder_a, holder_store}) {
    ::kill(pid, SIGKILL);
    EXPECT_EQ(exit_code(pid), 128 + SIGKILL);
  }
  ok("write_remote_config", write_b);
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"arm-b"})"), "password"), "pw-b");
  EXPECT_EQ(text(ok("read_remote_config", R"({"nickname":"arm-a"})"), "remote_ip"), "");
}

}  // namespace
}  // namespace quorin::test
