// Model downloads through the dispatcher: the real download script run by the stand-in
// runtime's interpreter, with a stand-in hub client library whose listing and download the
// test chooses, and the events and table rows that result.

#include "modules/ai_model/services/model_download.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modules/ai_model/ai_model_test_app.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "support/fake_runtime.hpp"
#include "support/hostile_entry.hpp"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// The hub client as the script imports it. fake_hub.json beside it says what the repository
// holds ("tree": path and size, size null for folders), whether listing fails ("list_error",
// "list_partial": items yielded before the failure), what the download writes, in order
// ("writes": path, bytes, optional "after": a file to wait for before it; a path may end in
// ".incomplete"), and
// how it ends ("error": raise with that text; "hard_exit": end at once with that code).
// Every call is appended to calls.jsonl.
constexpr std::string_view kStandInHub = R"PY(import json, os, sys, time

_here = os.path.dirname(os.path.abspath(__file__))

def _spec():
    with open(os.path.join(_here, "fake_hub.json")) as f:
        return json.load(f)

def _record(call):
    with open(os.path.join(_here, "calls.jsonl"), "a") as f:
        f.write(json.dumps(call) + "\n")

class _Item:
    def __init__(self, path, size):
        self.path = path
        if size is not None:
            self.size = size

class HfApi:
    def __init__(self):
        pass

    def list_repo_tree(self, **kwargs):
        _record({"fn": "list_repo_tree", **kwargs})
        spec = _spec()
        if spec.get("list_error") is not None:
            for item in spec.get("list_partial", []):
                yield _Item(item["path"], item.get("size"))
            raise RuntimeError(spec["list_error"])
        for item in spec.get("tree", []):
            yield _Item(item["path"], item.get("size"))

def snapshot_download(**kwargs):
    _record({"fn": "snapshot_download", "argv": sys.argv[1:], **kwargs})
    spec = _spec()
    local_dir = kwargs["local_dir"]
    for write in spec.get("writes", []):
        while write.get("after") and not os.path.exists(write["after"]):
            time.sleep(0.01)
        path = os.path.join(local_dir, *write["path"].split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"x" * write["bytes"])
    while spec.get("finish_after") and not os.path.exists(spec["finish_after"]):
        time.sleep(0.01)
    if spec.get("hard_exit") is not None:
        os._exit(spec["hard_exit"])
    if spec.get("error") is not None:
        raise RuntimeError(spec["error"])
    return local_dir
)PY";

class ModelDownload : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    directory::set_runtime_root(runtime_.project_root());
    hub_ = runtime_.module_dir() / "src" / "huggingface_hub";
    fs::create_directories(hub_);
    std::ofstream(hub_ / "__init__.py") << kStandInHub;
    hub("{}");
  }

  void hub(std::string_view spec) { std::ofstream(hub_ / "fake_hub.json") << spec; }

  std::vector<json::Value> calls() {
    std::vector<json::Value> out;
    std::ifstream in(hub_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto call = json::parse(line);
      if (call) out.push_back(std::move(*call));
    }
    return out;
  }

  std::vector<json::Value> progress_events() {
    std::vector<json::Value> out;
    for (auto& [name, payload] : app_.events()) {
      EXPECT_EQ(name, "ai-model-download-progress");
      out.push_back(payload);
    }
    return out;
  }

  static std::string status(const json::Value& payload) {
    const json::Value& value = member(payload, "status");
    return value.is_string() ? value.as_string() : "<none>";
  }

  FakeRuntime runtime_;
  fs::path hub_;
};

TEST_F(ModelDownload, RefusedIdsAndNamesStartNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"repoId":"  \t "})", "repo_id is required"},
      {R"({"repoId":"/org/model"})", "Invalid repo_id"},
      {R"({"repoId":"org\\model"})", "Invalid repo_id"},
      {R"({"repoId":"org/../model"})", "Invalid repo_id"},
      {R"({"repoId":"org/model..beta"})", "Invalid repo_id"},
      {R"({"repoId":"org/my model"})", "Invalid repo_id"},
      {R"({"repoId":"org/modèle"})", "Invalid repo_id"},
      {R"({"repoId":"org/model/"})", "Unable to derive model name from repo_id"},
      {R"({"repoId":"org/"})", "Unable to derive model name from repo_id"},
      {R"({"repoId":"org/model","modelName":"a/b"})", "Invalid model_name"},
      {R"({"repoId":"org/model","modelName":"a..b"})", "Invalid model_name"},
      {R"({"repoId":"org/model","modelName":"a:b"})", "Invalid model_name"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fails("download_ai_model_from_huggingface", c.args), c.error) << c.args;
  EXPECT_NE(fails("download_ai_model_from_huggingface", "{}").find("missing required key repoId"),
            std::string::npos);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(ModelDownload, ADownloadRelaysItsProgressAndEntersTheModelInTheTable) {
  // The download holds with only its partial file there until the test has seen that reported,
  // and with every file there until the test has seen a heartbeat count them all: the script's
  // final heartbeat may be left out when it is late, so it cannot be the one that shows it.
  const fs::path reported = runtime_.scratch_dir() / "partial-reported";
  const fs::path whole = runtime_.scratch_dir() / "whole-reported";
  hub(R"({"tree":[{"path":"checkpoints","size":null},{"path":"checkpoints/000100/model.bin","size":100},
              {"path":"checkpoints/000100/empty.txt","size":0},{"path":"checkpoints/000100/config.json","size":30}],
          "writes":[{"path":".cache/huggingface/download/checkpoints/000100/x.incomplete","bytes":40},
                    {"path":"checkpoints/000100/empty.txt","bytes":0,"after":")" +
      reported.string() + R"("},
                    {"path":"checkpoints/000100/model.bin","bytes":100},{"path":"checkpoints/000100/config.json","bytes":30}],
          "finish_after":")" +
      whole.string() + R"("})");
  auto download = std::async(std::launch::async, [&] {
    return ok("download_ai_model_from_huggingface", R"({"repoId":"  org/model  "})");
  });
  const bool partial = app_.wait_for_event(
      [](const auto& event) { return member(event.payload, "downloadedBytes") == json::Value(70); },
      std::chrono::seconds(60));
  std::ofstream(reported).close();
  const bool counted = app_.wait_for_event(
      [](const auto& event) { return member(event.payload, "downloadedBytes") == json::Value(130); },
      std::chrono::seconds(60));
  std::ofstream(whole).close();
  EXPECT_EQ(download.get(), json::Value("Model download completed"));
  ASSERT_TRUE(partial) << "no progress event reported the partial file";
  ASSERT_TRUE(counted) << "no progress event counted every file";

  const fs::path folder = cache_ / "model";
  const std::vector<json::Value> recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(
      json::to_string(recorded[0]),
      R"({"expand":true,"fn":"list_repo_tree","recursive":true,"repo_id":"org/model","repo_type":"model"})");
  EXPECT_EQ(json::to_string(member(recorded[1], "argv")), R"(["org/model",")" + folder.string() + "\"]");
  EXPECT_EQ(member(recorded[1], "local_dir"), json::Value(folder.string()));
  EXPECT_EQ(member(recorded[1], "local_dir_use_symlinks"), json::Value(false));

  const std::vector<json::Value> events = progress_events();
  ASSERT_GE(events.size(), 5u);
  for (const json::Value& event : events) EXPECT_EQ(member(event, "repoId"), json::Value("org/model"));
  EXPECT_EQ(json::to_string(events.front()), R"({"progress":0,"repoId":"org/model","status":"starting"})");
  // The script's start line: counts of the listing, every other key null.
  EXPECT_EQ(status(events[1]), "starting");
  EXPECT_EQ(member(events[1], "totalBytes"), json::Value(130));
  EXPECT_TRUE(member(events[1], "speedBps").is_null());
  EXPECT_TRUE(member(events[1], "currentFile").is_null());
  EXPECT_TRUE(member(events[1], "updatedAtEpochMs").is_integer());
  EXPECT_EQ(json::to_string(events.back()), R"({"progress":100,"repoId":"org/model","status":"completed"})");

  // While the partial file is all there is, the folder's two unfinished files are credited with
  // it, each capped at its own size; the larger unfinished one is the active file.
  bool saw_partial = false;
  for (const json::Value& event : events) {
    if (member(event, "downloadedBytes") != json::Value(70)) continue;
    saw_partial = true;
    EXPECT_EQ(status(event), "downloading");
    EXPECT_EQ(member(event, "progress"), json::Value(53));
    EXPECT_EQ(member(event, "currentFile"), json::Value("checkpoints/000100/model.bin"));
    EXPECT_EQ(member(event, "currentFileBytes"), json::Value(40));
    EXPECT_EQ(member(event, "currentFileTotalBytes"), json::Value(100));
  }
  EXPECT_TRUE(saw_partial);
  const json::Value& last_heartbeat = events[events.size() - 2];
  EXPECT_EQ(member(last_heartbeat, "progress"), json::Value(100));
  EXPECT_EQ(member(last_heartbeat, "downloadedBytes"), json::Value(130));

  EXPECT_EQ(cell("SELECT name || ' ' || model_path_relative || ' ' || latest_checkpoint FROM ai_model"),
            "model model 100");
}

TEST_F(ModelDownload, ANamedModelGoesBelowItsRepositoryFolder) {
  struct Case {
    std::string args;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {R"({"repoId":"org/model","modelName":" my model "})", "model/my model"},
      {R"({"repoId":"org/","modelName":"beta"})", "org/beta"},
      {R"({"repoId":"model.git","modelName":"   "})", "model.git"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok("download_ai_model_from_huggingface", c.args), json::Value("Model download completed"));
    EXPECT_TRUE(fs::is_directory(cache_ / c.folder)) << c.args;
    EXPECT_EQ(member(calls().back(), "local_dir"), json::Value((cache_ / c.folder).string())) << c.args;
  }
}

// The model's folder is made folder by folder below the cache root: a link, a FIFO or a mount
// point in the place of ai_models, of the repository's folder or of the named model's folder is
// refused by name before anything runs, and nothing is made where it leads.
TEST_F(ModelDownload, ALinkAFifoOrAMountOnTheWayToTheModelsFolderIsRefusedByName) {
  const fs::path outside = folder_ / "outside";
  for (const fs::path& at : {cache_, cache_ / "model", cache_ / "model" / "my model"}) {
    for (const Hostile kind : kHostileKinds) {
      SCOPED_TRACE(std::string(hostile_name(kind)) + " at " + at.string());
      fs::remove_all(cache_);
      fs::remove_all(outside);
      fs::create_directories(outside);
      fs::remove(hub_ / "calls.jsonl");
      const int code = in_mount_namespace([&] {
        if (!place_hostile(kind, at, outside, true)) return false;
        auto answer = ai_model_service::download_model_from_hub(app_, "org/model", std::string("my model"));
        return !answer && answer.error().rfind("Failed to create model directory: " + at.string(), 0) == 0 &&
               answer.error().find(" is refused: ") != std::string::npos;
      });
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_TRUE(calls().empty());
    }
  }
}

TEST_F(ModelDownload, AFailingScriptAnswersItsStandardErrorAndKeepsTheFiles) {
  hub(R"({"list_error":"Repository Not Found","list_partial":[{"path":"a.bin","size":10}],
          "writes":[{"path":"a.bin","bytes":10}],"error":"connection reset"})");
  const std::string failure = fails("download_ai_model_from_huggingface", R"({"repoId":"org/model"})");
  EXPECT_TRUE(failure.starts_with("Traceback")) << failure;
  EXPECT_TRUE(failure.ends_with("RuntimeError: connection reset")) << failure;
  EXPECT_TRUE(fs::exists(cache_ / "model" / "a.bin"));

  const std::vector<json::Value> events = progress_events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(json::to_string(events[1]),
            R"({"message":"Repository Not Found","repoId":"org/model","status":"downloading"})");
  EXPECT_EQ(member(events[2], "totalBytes"), json::Value(10));
  EXPECT_EQ(status(events.back()), "error");
  EXPECT_EQ(member(events.back(), "message"), json::Value(failure));
}

// The disk fills while the hub client writes the model's files (the cache folder a file system of
// 64 KiB, in a mount namespace of the test's own): the download answers the client's error and
// reports it, never that it completed, so that the model library is not changed for it.
TEST_F(ModelDownload, AFullDiskWhileTheFilesAreWrittenAnswersTheErrorAndNeverCompleted) {
  hub(R"({"writes":[{"path":"checkpoints/1/w.bin","bytes":1048576}]})");
  // The whole cache folder is the small file system (a mount point below it would be refused).
  const fs::path disk = cache_.parent_path();
  fs::create_directories(disk);
  const int code = in_mount_namespace([&] {
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return false;
    auto answer = ai_model_service::download_model_from_hub(app_, "org/model", std::nullopt);
    const std::vector<json::Value> events = progress_events();
    const bool ok = !answer && answer.error().find("No space left on device") != std::string::npos &&
                    !events.empty() && status(events.back()) == "error";
    if (!ok) std::fprintf(stderr, "answer: %s\n", answer ? answer->c_str() : answer.error().c_str());
    return ok;
  });
  EXPECT_EQ(code, 0);
}

// The database step that follows the written files fails (the database refuses the model's row,
// as a full disk would): the error says that the files are kept, and they are; no bare database
// error is answered while they stand.
TEST_F(ModelDownload, ADatabaseStepThatFailsAfterTheFilesAreWrittenSaysTheFilesAreKept) {
  hub(R"({"writes":[{"path":"checkpoints/1/w.bin","bytes":1}]})");
  sql("CREATE TRIGGER refused BEFORE INSERT ON ai_model BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const std::string error = fails("download_ai_model_from_huggingface", R"({"repoId":"org/model"})");
  EXPECT_EQ(
      error.rfind("The files of org/model were downloaded and are kept, but the model was not entered in "
                  "the model library: ",
                  0),
      0U)
      << error;
  EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(cache_ / "model" / "checkpoints" / "1" / "w.bin"));
  EXPECT_EQ(cell("SELECT count(*) FROM ai_model"), "0");
}

TEST_F(ModelDownload, AnExitWithoutAWordIsAnUnknownError) {
  hub(R"({"hard_exit":1})");
  EXPECT_EQ(fails("download_ai_model_from_huggingface", R"({"repoId":"model"})"),
            "Unknown model download error");
  const std::vector<json::Value> events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::to_string(events.back()),
            R"({"message":"Unknown model download error","repoId":"model","status":"error"})");
}

TEST_F(ModelDownload, AMissingRuntimeIsReportedBeforeAnyEvent) {
  directory::set_runtime_root(folder_ / "no-runtime");
  const std::string failure = fails("download_ai_model_from_huggingface", R"({"repoId":"org/model"})");
  EXPECT_TRUE(failure.starts_with("Project root not found.")) << failure;
  EXPECT_TRUE(app_.events().empty());
}

class ModelDownloadWithoutDatabase : public ModelDownload {
 protected:
  ModelDownloadWithoutDatabase() { with_database_ = false; }
};

TEST_F(ModelDownloadWithoutDatabase, TheDownloadCompletesButTheCommandFails) {
  hub(R"({"writes":[{"path":"checkpoints/1/w.bin","bytes":1}]})");
  EXPECT_EQ(fails("download_ai_model_from_huggingface", R"({"repoId":"org/model"})"),
            "The files of org/model were downloaded and are kept, but the model was not entered in the model "
            "library: Database not initialized");
  EXPECT_EQ(status(progress_events().back()), "completed");
  EXPECT_TRUE(fs::exists(cache_ / "model" / "checkpoints" / "1" / "w.bin"));
}

TEST(DownloadLineMapping, EachScriptLineGivesItsPayloadOrNone) {
  struct Case {
    std::string line;
    std::string payload;  // empty: no event
  };
  const std::string nulls =
      R"("currentFile":null,"currentFileBytes":null,"currentFileTotalBytes":null,"downloadedBytes":null,)";
  const std::vector<Case> cases = {
      {R"({"event":"progress","progress":12.5})",
       "{" + nulls +
           R"("progress":null,"repoId":"r","speedBps":null,"stallSeconds":null,"status":"downloading","totalBytes":null,"updatedAtEpochMs":7})"},
      {R"({"event":"progress","status":"stalled","progress":40,"downloaded_bytes":9223372036854775808,)"
       R"("total_bytes":1e3,"speed_bps":-5,"stall_seconds":"3","active_file":"a/b.bin","active_file_bytes":4,)"
       R"("active_file_total_bytes":8,"file_count":2})",
       R"({"currentFile":"a/b.bin","currentFileBytes":4,"currentFileTotalBytes":8,"downloadedBytes":null,)"
       R"("progress":40,"repoId":"r","speedBps":-5,"stallSeconds":null,"status":"stalled","totalBytes":null,"updatedAtEpochMs":7})"},
      {R"({"event":"progress","status":3,"active_file":5})",
       "{" + nulls +
           R"("progress":null,"repoId":"r","speedBps":null,"stallSeconds":null,"status":"downloading","totalBytes":null,"updatedAtEpochMs":7})"},
      {R"({"event":"metadata_error"})",
       R"({"message":"Failed to read repository metadata for byte progress","repoId":"r","status":"downloading"})"},
      {R"({"event":"metadata_error","message":"401"})",
       R"({"message":"401","repoId":"r","status":"downloading"})"},
      // A last line without its "\n" keeps the "\r" of a "\r\n" end: white space after the value.
      {"{\"event\":\"metadata_error\",\"message\":\"401\"}\r",
       R"({"message":"401","repoId":"r","status":"downloading"})"},
      {"not json", ""},
      {"{\"event\":\"metadata_error\",\"message\":\"\xff\"}", ""},
      {R"({"status":"downloading"})", ""},
      {R"({"event":"done"})", ""},
      {R"(["progress"])", ""},
  };
  for (const Case& c : cases) {
    auto payload = ai_model_service::map_download_line("r", c.line, 7);
    EXPECT_EQ(payload ? json::to_string(std::move(*payload).value()) : "", c.payload) << c.line;
  }
}

}  // namespace
}  // namespace quorin::test
