// The kiosk's model downloads with the stand-in runtime's interpreter and a stand-in hub client
// on PYTHONPATH, so that nothing reaches the hub: snapshot_download writes one file into the
// folder, fails for a repository named "org/missing", ends silently with status 3 for
// "org/silent", for a repository named "slow" (of any owner) waits until the test creates a
// release file, for one named "hung" asks the test's hub on loopback, which never answers, and
// for one named "trickle" stores what the test's trickling hub sends, a byte at a time.

#include "modules/control/services/kiosk_control/model_download_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kiosk_test_support.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/process_test_support.hpp"
#include "support/fake_runtime.hpp"

namespace quorin::kiosk {
namespace {

namespace fs = std::filesystem;
using process::testing::eventually;

// A hub on loopback that accepts every connection and never answers, or, trickling, sends each
// connection one byte every few milliseconds and nothing more: the connections are held until
// the hub goes at the test's end.
class SilentHub {
 public:
  explicit SilentHub(bool trickling = false) {
    listener_ = test::loopback_listener(port_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this, trickling] {
      std::vector<int> held;
      for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(watched, 2, trickling ? 10 : -1) < 0 && errno != EINTR) break;
        if (watched[1].revents != 0) break;
        if (trickling) {
          for (const int connection : held) (void)::send(connection, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (watched[0].revents != 0) {
          const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection >= 0) held.push_back(connection);
          accepted_ += connection >= 0 ? 1 : 0;
        }
      }
      for (const int connection : held) ::close(connection);
    });
  }
  ~SilentHub() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  SilentHub(const SilentHub&) = delete;
  SilentHub& operator=(const SilentHub&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class ModelDownloadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory::set_runtime_root(runtime_.project_root());
    hub_ = runtime_.scratch_dir() / "hub";
    fs::create_directories(hub_ / "huggingface_hub");
    std::ofstream(hub_ / "huggingface_hub" / "__init__.py")
        << "import os, sys, time\n"
           "def snapshot_download(repo_id, repo_type, local_dir, local_dir_use_symlinks):\n"
           "    assert repo_type == 'model' and local_dir_use_symlinks is False\n"
           "    if repo_id == 'org/missing':\n"
           "        raise RuntimeError('Repository Not Found for ' + repo_id)\n"
           "    if repo_id == 'org/silent':\n"
           "        os._exit(3)\n"
           "    while repo_id.split('/')[-1] == 'slow' and not os.path.exists(os.environ['RELEASE_FILE']):\n"
           "        time.sleep(0.02)\n"
           "    if repo_id.split('/')[-1] == 'hung':\n"
           "        import socket\n"
           "        hub = socket.create_connection(('127.0.0.1', int(os.environ['HUB_PORT'])))\n"
           "        hub.sendall(b'GET /api/models/' + repo_id.encode() + b' HTTP/1.1\\r\\n\\r\\n')\n"
           "        hub.recv(1)\n"
           "        raise RuntimeError('the hub closed the connection')\n"
           "    if repo_id.split('/')[-1] == 'trickle':\n"
           "        import socket\n"
           "        hub = socket.create_connection(('127.0.0.1', int(os.environ['TRICKLE_PORT'])))\n"
           "        with open(os.path.join(local_dir, 'model.safetensors'), 'wb', buffering=0) as out:\n"
           "            while True:\n"
           "                byte = hub.recv(1)\n"
           "                if not byte:\n"
           "                    raise RuntimeError('the hub closed the connection')\n"
           "                out.write(byte)\n"
           "    open(os.path.join(local_dir, 'model.safetensors'), 'w').write('weights')\n";
    release_ = runtime_.scratch_dir() / "release";
    setenv("PYTHONPATH", hub_.c_str(), 1);
    setenv("HUB_PORT", std::to_string(silent_hub_.port()).c_str(), 1);
    setenv("TRICKLE_PORT", std::to_string(trickling_hub_.port()).c_str(), 1);
    setenv("RELEASE_FILE", release_.c_str(), 1);
    std::lock_guard lock(state_->mutex);
    token_ = pair_with_code(*state_, "127.0.0.1", std::string(state_->code), now_ms()).token;
  }
  void TearDown() override {
    std::ofstream(release_) << "go";
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(state_->mutex);
          return state_->active_downloads.empty();
        },
        std::chrono::seconds(30)));
    unsetenv("PYTHONPATH");
  }

  KioskServiceResponse ask(std::optional<std::string> repo_id, std::optional<std::string> model_name,
                           std::optional<std::string> token) {
    return handle_download_model_request(
        state_, KioskServiceRequest{"download_model", std::nullopt, std::move(token), std::nullopt,
                                    std::move(repo_id), std::move(model_name)});
  }
  KioskServiceResponse ask(const std::string& repo_id, const std::string& model_name) {
    return ask(repo_id, model_name, token_);
  }
  fs::path folder(const std::string& repo_folder, const std::string& model_name) {
    return *directory::get_lerobot_cache_dir() / "ai_models" / repo_folder / model_name;
  }
  // Waits until the status file shows the status; its whole text.
  std::string status_file(const fs::path& model_folder, const std::string& status) {
    std::string text;
    (void)eventually(
        [&] {
          text = test::slurp(model_folder / "download_request.json");
          return text.find("\"status\": \"" + status + "\"") != std::string::npos;
        },
        std::chrono::seconds(30));
    return text;
  }
  // The keys of a pretty-printed status file, in order.
  static std::vector<std::string> keys(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  \"", 0) == 0) out.push_back(line.substr(3, line.find('"', 3) - 3));
    }
    return out;
  }

  test::FakeRuntime runtime_;
  SilentHub silent_hub_;
  SilentHub trickling_hub_{true};
  fs::path hub_, release_;
  std::shared_ptr<KioskPairingState> state_ = load_kiosk_pairing_state();
  std::string token_;
};

TEST_F(ModelDownloadQueueTest, ADownloadGoesFromQueuedToDownloaded) {
  ASSERT_TRUE(queue_model_download_request("org/policy", "queued only").ok());
  const std::string queued = test::slurp(folder("policy", "queued only") / "download_request.json");
  EXPECT_EQ(keys(queued),
            (std::vector<std::string>{"model_name", "repo_id", "requested_at_ms", "source", "status"}));
  EXPECT_NE(queued.find("\"status\": \"queued\""), std::string::npos);
  EXPECT_NE(queued.find("\"source\": \"desktop_pairing\""), std::string::npos);
  EXPECT_NE(queued.back(), '\n');

  const KioskServiceResponse started = ask("org/policy", "my policy");
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.message, "Model download started on robot");
  const std::string done = status_file(folder("policy", "my policy"), "downloaded");
  EXPECT_EQ(keys(done), (std::vector<std::string>{"completed_at_ms", "model_name", "repo_id", "source",
                                                  "status", "updated_at_ms"}));
  EXPECT_NE(done.find("\"model_name\": \"my policy\""), std::string::npos);
  EXPECT_EQ(test::slurp(folder("policy", "my policy") / "model.safetensors"), "weights");
}

TEST_F(ModelDownloadQueueTest, OneDownloadPerModelAtATime) {
  EXPECT_EQ(ask("org/slow", "m").message, "Model download started on robot");
  const std::string downloading = status_file(folder("slow", "m"), "downloading");
  EXPECT_EQ(keys(downloading),
            (std::vector<std::string>{"model_name", "repo_id", "source", "status", "updated_at_ms"}));
  const KioskServiceResponse again = ask("org/slow", "m");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.message, "Model download already in progress on robot");
  std::ofstream(release_) << "go";
  (void)status_file(folder("slow", "m"), "downloaded");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mutex);
    return state_->active_downloads.empty();
  }));
  EXPECT_EQ(ask("org/slow", "m").message, "Model download started on robot")
      << "a finished download can run again";
}

// Other names of one model folder: another owner's repository of the same name, the name
// without an owner, and a link in the model cache to the folder of the running download.
TEST_F(ModelDownloadQueueTest, OneFolderTakesOneDownloadAtATimeWhateverItsName) {
  EXPECT_EQ(ask("org/slow", "m").message, "Model download started on robot");
  (void)status_file(folder("slow", "m"), "downloading");
  fs::create_directory_symlink(folder("slow", "m").parent_path(), folder("linked", "m").parent_path());
  for (const std::string repo_id : {"other/slow", "slow", "x/linked"}) {
    const KioskServiceResponse refused = ask(repo_id, "m");
    EXPECT_FALSE(refused.ok) << repo_id;
    EXPECT_EQ(refused.message, "Another model download into the same folder is in progress on robot")
        << repo_id;
  }
  EXPECT_EQ(ask("other/slow", "another model").message, "Model download started on robot")
      << "another folder of the same repository name";
  const std::string downloading = test::slurp(folder("slow", "m") / "download_request.json");
  EXPECT_NE(downloading.find("\"repo_id\": \"org/slow\""), std::string::npos) << "the refusals wrote nothing";
  std::ofstream(release_) << "go";
  (void)status_file(folder("slow", "m"), "downloaded");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mutex);
    return state_->active_downloads.empty();
  }));
  EXPECT_EQ(ask("other/slow", "m").message, "Model download started on robot") << "the folder is free again";
}

// Four downloads whose hub never answers would hold every place for good: each ends once it has
// shown no progress for the stall limit, as failed with that reason, and the places are free.
TEST_F(ModelDownloadQueueTest, DownloadsWhoseHubNeverAnswersEndAsStalledAndFreeTheirPlaces) {
  {
    std::lock_guard lock(state_->mutex);
    state_->download_stall_limit = std::chrono::milliseconds(300);
  }
  for (std::size_t i = 0; i < kMaxModelDownloads; ++i) {
    EXPECT_EQ(ask("org/hung", "m" + std::to_string(i)).message, "Model download started on robot");
  }
  for (std::size_t i = 0; i < kMaxModelDownloads; ++i) {
    const std::string failed = status_file(folder("hung", "m" + std::to_string(i)), "failed");
    EXPECT_NE(failed.find("\"error\": \"Model download stalled: no progress for 0.3 s\""), std::string::npos)
        << failed;
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mutex);
    return state_->active_downloads.empty();
  }));
  EXPECT_EQ(ask("org/policy", "after").message, "Model download started on robot");
  (void)status_file(folder("policy", "after"), "downloaded");
}

// What a download stores is counted in its own folder alone: a link there to a file elsewhere
// that keeps growing (by far more than the least progress) is not the download's progress, and
// the download whose hub never answers still ends as stalled.
TEST_F(ModelDownloadQueueTest, ALinkInTheModelsFolderToAGrowingFileIsNotCountedAsProgress) {
  {
    std::lock_guard lock(state_->mutex);
    state_->download_stall_limit = std::chrono::milliseconds(300);
  }
  const fs::path model = folder("hung", "linked");
  fs::create_directories(model);
  const fs::path elsewhere = runtime_.scratch_dir() / "growing.bin";
  std::ofstream(elsewhere).flush();
  fs::create_symlink(elsewhere, model / "growing.bin");
  std::atomic<bool> done{false};
  std::thread grower([&] {
    std::ofstream out(elsewhere, std::ios::binary | std::ios::app);
    const std::string chunk(80 * 1024, 'g');
    // Bounded, so that the old counting (which follows the link) ends the test with a failure.
    for (int i = 0; i < 700 && !done.load(); ++i) {
      out << chunk << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_EQ(ask("org/hung", "linked").message, "Model download started on robot");
  const std::string failed = status_file(model, "failed");
  done = true;
  grower.join();
  EXPECT_NE(failed.find("\"error\": \"Model download stalled: no progress for 0.3 s\""), std::string::npos)
      << failed;
  EXPECT_GT(fs::file_size(elsewhere), kDownloadLeastProgress);
}

// Downloads from a hub that trickles a byte now and then keep storing bytes, but far less than
// the least progress within the limit: each ends as stalled, and the places are free again.
TEST_F(ModelDownloadQueueTest, DownloadsFromATricklingHubEndAsStalledAndFreeTheirPlaces) {
  {
    std::lock_guard lock(state_->mutex);
    state_->download_stall_limit = std::chrono::milliseconds(1000);
  }
  for (std::size_t i = 0; i < kMaxModelDownloads; ++i) {
    EXPECT_EQ(ask("org/trickle", "m" + std::to_string(i)).message, "Model download started on robot");
  }
  for (std::size_t i = 0; i < kMaxModelDownloads; ++i) {
    const fs::path model = folder("trickle", "m" + std::to_string(i));
    const std::string failed = status_file(model, "failed");
    EXPECT_NE(failed.find("\"error\": \"Model download stalled: no progress for 1 s\""), std::string::npos)
        << failed;
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mutex);
    return state_->active_downloads.empty();
  }));
  EXPECT_EQ(ask("org/policy", "after").message, "Model download started on robot");
  (void)status_file(folder("policy", "after"), "downloaded");
}

TEST_F(ModelDownloadQueueTest, AFailedDownloadRecordsTheChildsErrorOutput) {
  ASSERT_TRUE(ask("org/missing", "m").ok);
  const std::string failed = status_file(folder("missing", "m"), "failed");
  EXPECT_EQ(keys(failed), (std::vector<std::string>{"error", "model_name", "repo_id", "source", "status",
                                                    "updated_at_ms"}));
  EXPECT_NE(failed.find("RuntimeError: Repository Not Found for org/missing\""), std::string::npos) << failed;

  ASSERT_TRUE(ask("org/silent", "m").ok);
  EXPECT_NE(status_file(folder("silent", "m"), "failed").find("\"error\": \"Unknown model download error\""),
            std::string::npos);
}

TEST_F(ModelDownloadQueueTest, RefusalsComeInTheirOrderAndLeaveNothingBehind) {
  struct Case {
    std::optional<std::string> repo_id, model_name, token;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::string("m"), std::nullopt, "Missing authentication token"},
      {std::nullopt, std::string("m"), std::string("bad"), "Missing repo_id"},
      {std::string("org/m"), std::nullopt, std::string("bad"), "Missing model_name"},
      {std::string("org/m"), std::string("m"), std::string("bad"), "Unauthorized request"},
      {std::string("/org/m"), std::string("m"), token_, "Invalid repo_id"},
      {std::string("org\\m"), std::string("m"), token_, "Invalid repo_id"},
      {std::string("org/../m"), std::string("m"), token_, "Invalid repo_id"},
      {std::string("org/m\xC3\xA9"), std::string("m"), token_, "Invalid repo_id"},
      {std::string("org/m "), std::string("m"), token_, "Invalid repo_id"},
      {std::string("org/m x"), std::string("a/b"), token_, "Invalid repo_id"},
      {std::string("org/m"), std::string("a/b"), token_, "Invalid model_name"},
      {std::string("org/m"), std::string("a..b"), token_, "Invalid model_name"},
      {std::string("org/m"), std::string("   "), token_, "Invalid model_name"},
      {std::string("org/m"), std::string(""), token_, "Invalid model_name"},
      // Names the character rules let through but that are no folder of their own.
      {std::string("org/m"), std::string("."), token_,
       "Invalid name \".\": it must be a single path segment (not empty, not \".\" or \"..\", without \"/\", "
       "\"\\\", \":\" or NUL)"},
      {std::string("org/."), std::string("m"), token_,
       "Invalid name \".\": it must be a single path segment (not empty, not \".\" or \"..\", without \"/\", "
       "\"\\\", \":\" or NUL)"},
  };
  for (const auto& c : cases) {
    const KioskServiceResponse answer = ask(c.repo_id, c.model_name, c.token);
    EXPECT_FALSE(answer.ok) << c.message;
    EXPECT_EQ(answer.message, c.message) << c.repo_id.value_or("-") << " " << c.model_name.value_or("-");
  }
  std::lock_guard lock(state_->mutex);
  EXPECT_TRUE(state_->active_downloads.empty());
  EXPECT_FALSE(fs::exists(*directory::get_lerobot_cache_dir() / "ai_models"));
}

TEST_F(ModelDownloadQueueTest, AtMostAFewDownloadsRunAtOnce) {
  for (std::size_t i = 0; i < kMaxModelDownloads; ++i) {
    EXPECT_EQ(ask("org/slow", "m" + std::to_string(i)).message, "Model download started on robot");
  }
  const KioskServiceResponse refused = ask("org/slow", "one more");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Too many model downloads in progress on robot");
  EXPECT_FALSE(fs::exists(folder("slow", "one more")));
}

// How an ended download child's run is told: the stall only when the watch's kill ended it; a
// child that ended by itself just as the watch decided keeps its own outcome.
TEST(DownloadOutcome, TheStallIsTheCauseOnlyOfAnEndByTheWatchsKill) {
  const auto exited = [](int code) {
    process::ExitStatus status;
    status.code = code;
    return status;
  };
  const auto killed = [](int signal) {
    process::ExitStatus status;
    status.signal = signal;
    return status;
  };
  struct Case {
    std::string what;
    bool watch_stalled;
    process::ExitStatus status;
    std::string out, err;
    std::optional<std::string> error;  // none for success
  };
  const std::vector<Case> cases = {
      {"ended by the watch", true, killed(SIGKILL), "", "", "Model download stalled: no progress for 1.5 s"},
      {"done as the watch decided", true, exited(0), "", "", std::nullopt},
      {"failed by itself as the watch decided", true, exited(1), "", "boom\n", "boom"},
      {"killed from elsewhere", false, killed(SIGKILL), "", "", "Unknown model download error"},
      {"failed saying it on its output", false, exited(2), " no space left \n", "", "no space left"},
  };
  for (const auto& c : cases) {
    const Status outcome =
        download_outcome(c.watch_stalled, c.status, c.out, c.err, std::chrono::milliseconds(1500));
    if (c.error) {
      ASSERT_FALSE(outcome.ok()) << c.what;
      EXPECT_EQ(outcome.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(outcome.ok()) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorin::kiosk
