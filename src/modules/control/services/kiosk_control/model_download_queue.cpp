/*
 * Answers a desktop's request to download a model: the request handler reserves a place in the
 * shared table, records the model as queued and hands the work to a detached worker thread. The
 * worker marks the model as downloading, runs a Python child under a stall watch, records how it
 * ended and gives the place back. The state's mutex guards the table and is held for the checks
 * and the table changes, not during the download. A status file in the model's folder tells the
 * stage reached.
 */
#include "modules/control/services/kiosk_control/model_download_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"
#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "services/process/stall_watch.hpp"

namespace quorin::kiosk {

namespace fs = std::filesystem;

// Run with "-c", which Python puts in sys.argv[0], so the repo is argument 1 and the folder
// argument 2. The names arrive as arguments and are not pasted into the script's text, so no
// character in them can change the code.
const std::string_view kKioskModelDownloadScript = R"PY(import sys
from huggingface_hub import snapshot_download

repo_id = sys.argv[1]
target_dir = sys.argv[2]

snapshot_download(
    repo_id=repo_id,
    repo_type="model",
    local_dir=target_dir,
    local_dir_use_symlinks=False,
)
)PY";

namespace {

// Lies in the model's own folder, so stored_bytes counts it too; the worker writes it before and
// after the child runs, not meanwhile, so it does not pass for progress.
constexpr std::string_view kStatusFile = "download_request.json";

// Plain ASCII ranges, whatever the locale: the bytes of a multi-byte UTF-8 character fail, so a
// name with accented letters is refused.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The rules both names share, then each name's own characters.
bool keeps_rules(std::string_view text, std::string_view extra_characters) {
  // The emptiness test comes first because front() needs a non-empty view. A name of white space
  // alone counts as empty, although model names may contain spaces.
  if (utf8::trim_white_space(text).empty() || text.front() == '/') return false;
  // Two dots in a row are refused anywhere, not just as a whole path part: "org/v1..2" fails while
  // "org/v1.2" passes as a repo_id.
  if (text.find('\\') != std::string_view::npos || text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && extra_characters.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Expected<fs::path> model_folder(std::string_view repo_id, std::string_view model_name) {
  return directory::get_ai_model_path(repo_id, model_name);
}

// The model's folder below the cache folder (which may itself be a link), made when missing and
// opened as the kernel resolves it there: a link, a FIFO or a mount point on its way is refused
// by name.
Expected<platform::OpenFolder> open_model_folder(const fs::path& folder) {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  // Worked out on the text alone, so a link on the way stays in the relative path for the open
  // below to meet; resolving it here would hide it from that check.
  const fs::path relative = folder.lexically_relative(*cache);
  platform::OpenFolder opened;
  if (const int e = platform::open_folder_below(*cache, relative, true, opened); e != 0) {
    return err("Failed to create model directory: " + platform::below_error_text(*cache, relative, e));
  }
  return opened;
}

Status create_folder(const fs::path& folder) {
  auto opened = open_model_folder(folder);
  if (!opened) return std::move(opened).take_error();
  return {};
}

Status write_status(const fs::path& folder, json::Object record) {
  auto opened = open_model_folder(folder);
  if (!opened) return std::move(opened).take_error();
  const std::string content = json::to_string_pretty(json::Value(std::move(record)));
  // Written relative to the folder opened above, not by its path, so a folder swapped in meanwhile
  // cannot redirect the write. 0644 is for a new file; an existing one keeps its mode.
  const int error = platform::replace_file_contents_at(*opened, std::string(kStatusFile), content, 0644,
                                                       platform::ExistingMode::Keep);
  if (error != 0) return err("Failed to write download request: " + platform::os_error(error));
  return {};
}

json::Object base_record(std::string_view repo_id, std::string_view model_name, std::string_view status) {
  return json::Object{{"model_name", json::Value(model_name)},
                      {"repo_id", json::Value(repo_id)},
                      {"source", json::Value("desktop_pairing")},
                      {"status", json::Value(status)}};
}

// Takes the lock itself, and a std::mutex must not be locked twice by one thread, so the caller
// must not hold it. Erasing an absent key does nothing.
void forget_download(KioskPairingState& state, const std::string& key) {
  std::lock_guard lock(state.mutex);
  state.active_downloads.erase(key);
}

// The folder as the system finds it, links resolved, so that two names of one folder give one
// text; the folder as given when it cannot be resolved.
std::string resolved_folder(const fs::path& folder) {
  std::error_code failed;
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so this also
  // works before the model's folder is made.
  const fs::path resolved = fs::weakly_canonical(folder, failed);
  return (failed ? folder.lexically_normal() : resolved).string();
}

// The bytes stored in the open folder and below it: regular files only, never through a link
// (a link's target is not counted) nor into a mount point, at most kMaxDepth folders deep.
std::uint64_t stored_bytes_in(int dir, int depth) {
  // The caller keeps ownership of dir, while each subfolder's descriptor belongs to an OpenFolder
  // for the length of its branch. One descriptor per level is therefore open at a time, and the
  // limit bounds both these and the recursion.
  constexpr int kMaxDepth = 64;
  std::vector<std::string> names;
  (void)platform::folder_names(dir, names);
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    struct stat info {};
    // An entry that vanished since the listing, such as a partial file renamed by the download, is
    // skipped; the sum is a snapshot and may even fall between two calls.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      total += static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode) && depth < kMaxDepth) {
      int sub = -1;
      if (platform::open_beneath(dir, name, O_RDONLY | O_DIRECTORY, 0, sub) != 0) continue;
      const platform::OpenFolder folder(sub);
      total += stored_bytes_in(folder.fd(), depth + 1);
    }
  }
  return total;
}

// The bytes stored in the model's folder and below it (the hub client's unfinished files too),
// the folder opened below the cache folder by the guard: none when it is refused.
std::uint64_t stored_bytes(const fs::path& folder) {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return 0;
  platform::OpenFolder opened;
  // The false leaves a missing folder missing: measuring must not create anything.
  if (platform::open_folder_below(*cache, folder.lexically_relative(*cache), false, opened) != 0) return 0;
  return stored_bytes_in(opened.fd(), 0);
}

// "2 min", "30 s", "0.25 s": the stall limit as the error shows it.
std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Only whole minutes are shown as minutes: 120000 ms gives "2 min", but 90000 ms gives "90 s".
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", then "05", so the result
  // is "0.05 s". The loop below finds a digit to stop at because a remainder of zero has already
  // returned.
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + " s";
}

// Body of the detached worker. It owns copies of the names and shares ownership of the state,
// since the request that started it may be gone long before it ends. A failed status write is only
// printed: the file reports the outcome and does not decide it.
void run_kiosk_model_download(std::string repo_id, std::string model_name, std::string key,
                              std::shared_ptr<KioskPairingState> state,
                              std::chrono::milliseconds stall_limit) {
  if (auto marked = update_download_request_status(repo_id, model_name, "downloading", std::nullopt);
      !marked) {
    platform::err_line("Failed to mark model as downloading: " + marked.error());
  }
  if (auto downloaded = run_model_download(repo_id, model_name, stall_limit)) {
    if (auto marked = update_download_request_status(repo_id, model_name, "downloaded", std::nullopt);
        !marked) {
      platform::err_line("Failed to mark model as downloaded: " + marked.error());
    }
  } else {
    if (auto marked = update_download_request_status(repo_id, model_name, "failed", downloaded.error());
        !marked) {
      platform::err_line("Failed to mark model as failed: " + marked.error());
    }
    platform::err_line("Model download failed (" + repo_id + " / " + model_name + "): " + downloaded.error());
  }
  // Comes after the final status: were the place freed sooner, a new request for this model could
  // write its queued record and have it overwritten by this worker's result.
  forget_download(*state, key);
}

}  // namespace

Status validate_download_names(std::string_view repo_id, std::string_view model_name) {
  if (!keeps_rules(repo_id, "-./_")) return err("Invalid repo_id");
  // A model name is a single path part, so "org/act" is valid as a repo_id but refused here; inner
  // spaces are allowed, as in "act v1".
  if (model_name.find('/') != std::string_view::npos || !keeps_rules(model_name, " -._")) {
    return err("Invalid model_name");
  }
  return {};
}

// Checks the names before anything touches the disk. The request handler calls this with a place
// already reserved, so it must give that place back on failure.
Status queue_model_download_request(std::string_view repo_id, std::string_view model_name) {
  if (auto valid = validate_download_names(repo_id, model_name); !valid) return valid;
  auto folder = model_folder(repo_id, model_name);
  if (!folder) return std::move(folder).take_error();
  if (auto made = create_folder(*folder); !made) return made;
  json::Object record = base_record(repo_id, model_name, "queued");
  record.emplace("requested_at_ms", json::Value(now_ms()));
  return write_status(*folder, std::move(record));
}

// Builds the record anew instead of editing the stored one, so the requested_at_ms of the queued
// record is gone once the worker writes "downloading". Expects names that validate_download_names
// has accepted.
Status update_download_request_status(std::string_view repo_id, std::string_view model_name,
                                      std::string_view status, std::optional<std::string_view> error) {
  auto folder = model_folder(repo_id, model_name);
  if (!folder) return std::move(folder).take_error();
  if (auto made = create_folder(*folder); !made) return made;
  json::Object record = base_record(repo_id, model_name, status);
  record.emplace("updated_at_ms", json::Value(now_ms()));
  if (status == "downloaded") record.emplace("completed_at_ms", json::Value(now_ms()));
  if (error) record.emplace("error", json::Value(*error));
  return write_status(*folder, std::move(record));
}

// Blocks until the child has ended, so it belongs on a worker thread. The child's output is kept
// whole in memory, since download_outcome takes the error text from it.
Status run_model_download(std::string_view repo_id, std::string_view model_name,
                          std::chrono::milliseconds stall_limit) {
  auto folder = model_folder(repo_id, model_name);
  if (!folder) return std::move(folder).take_error();
  if (auto made = create_folder(*folder); !made) return made;
  auto python = directory::get_python_executable();
  if (!python) return std::move(python).take_error();

  process::ChildCommand command;
  command.program = python->string();
  command.args = {"-c", std::string(kKioskModelDownloadScript), std::string(repo_id), folder->string()};
  // This thread waits for the child: the child ends with it, and so with the kiosk.
  command.end_with_parent = true;
  auto child = process::Child::spawn(command);
  if (!child) return err("Failed to launch model download process: " + child.error());
  std::string out_bytes, error_bytes;
  // Atomic because the watch's progress function reads it while this thread is busy adding to it
  // in the read loop.
  std::atomic<std::uint64_t> output_bytes{0};
  bool stalled = false;
  try {
    // Progress is what the child writes or stores; a child that adds less than
    // kDownloadLeastProgress within the whole limit (a hub that never answers, or one that
    // trickles a byte now and then) is ended.
    const process::StallWatch watch(
        *child, [&output_bytes, &folder] { return output_bytes.load() + stored_bytes(*folder); }, stall_limit,
        kDownloadLeastProgress);
    // Both streams are read while the child runs; a pipe left unread would fill up and block the
    // child.
    process::read_child_output(
        (*child)->take_stdout(), (*child)->take_stderr(),
        process::OutputHandler{
            [&](process::OutputStream stream, std::string_view bytes) {
              output_bytes += bytes.size();
              (stream == process::OutputStream::Stdout ? out_bytes : error_bytes).append(bytes);
              return true;
            },
            {},
            {}},
        child->get());
    (void)(*child)->wait();
    // Copied out because the watch ends with this block. The wait above lies within its lifetime
    // too, so a child that has closed its outputs but runs on is still watched.
    stalled = watch.stalled();
  } catch (const std::system_error& e) {
    (void)(*child)->kill_tree();
    // Without a working watch nothing would bound the download, so the child's process tree is
    // ended before the error goes back.
    return err(std::string("Failed to watch model download process: ") + e.what());
  }
  const process::ExitStatus status = (*child)->wait();
  return download_outcome(stalled, status, utf8::lossy(out_bytes), utf8::lossy(error_bytes), stall_limit);
}

Status download_outcome(bool watch_stalled, const process::ExitStatus& status, std::string_view out_text,
                        std::string_view error_text, std::chrono::milliseconds stall_limit) {
  // Both signs are needed: a child that exits with code 0 just as the watch gives up on it still
  // counts as downloaded, and a SIGKILL from elsewhere is not reported as a stall.
  if (watch_stalled && status.signal == SIGKILL) {
    return err("Model download stalled: no progress for " + duration_text(stall_limit));
  }
  if (status.code && *status.code == 0) return {};
  // Standard error goes first because Python prints its tracebacks there; standard output serves
  // only when the former is blank.
  for (const std::string_view text : {error_text, out_text}) {
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (!trimmed.empty()) return err(std::string(trimmed));
  }
  return err("Unknown model download error");
}

// A true answer means that the download was started or is already running, not that it succeeded;
// the outcome appears later in the status file.
KioskServiceResponse handle_download_model_request(const std::shared_ptr<KioskPairingState>& state,
                                                   const KioskServiceRequest& request) {
  if (!request.token) return simple_answer(false, "Missing authentication token");
  if (!request.repo_id) return simple_answer(false, "Missing repo_id");
  if (!request.model_name) return simple_answer(false, "Missing model_name");
  const std::string& repo_id = *request.repo_id;
  const std::string& model_name = *request.model_name;
  const std::string key = repo_id + "/" + model_name;
  // Names that give no folder are refused by the validation below, after the token check.
  auto target = model_folder(repo_id, model_name);
  // Resolved before the lock is taken, so that file system calls do not hold up other users of the
  // state. An empty text stands for no folder and is left out of the comparison below.
  const std::string folder = target ? resolved_folder(*target) : std::string();
  std::chrono::milliseconds stall_limit{};
  {
    // The checks and the reservation share one lock, so two requests arriving together cannot both
    // take the last place or the same folder.
    std::lock_guard lock(state->mutex);
    if (!holds_token(*state, *request.token)) return simple_answer(false, "Unauthorized request");
    // Comes before the folder check, which a repeated request for the same model would otherwise
    // fail; a desktop may thus ask again and still get a success.
    if (state->active_downloads.contains(key))
      return simple_answer(true, "Model download already in progress on robot");
    const bool folder_taken =
        !folder.empty() && std::any_of(state->active_downloads.begin(), state->active_downloads.end(),
                                       [&](const auto& running) { return running.second == folder; });
    if (folder_taken) {
      return simple_answer(false, "Another model download into the same folder is in progress on robot");
    }
    if (state->active_downloads.size() >= kMaxModelDownloads) {
      return simple_answer(false, "Too many model downloads in progress on robot");
    }
    state->active_downloads.emplace(key, folder);
    stall_limit = state->download_stall_limit;
  }
  if (auto queued = queue_model_download_request(repo_id, model_name); !queued) {
    // Names refused by the validation have held a place until here; without this, each such
    // request would use one up for good.
    forget_download(*state, key);
    return simple_answer(false, queued.error());
  }
  try {
    std::thread(run_kiosk_model_download, repo_id, model_name, key, state, stall_limit).detach();
  } catch (const std::system_error& e) {
    // No worker exists to free the place or move the record on from "queued", so both are done
    // here.
    forget_download(*state, key);
    (void)update_download_request_status(repo_id, model_name, "failed", std::string_view(e.what()));
    return simple_answer(false, std::string("Failed to start model download worker: ") + e.what());
  }
  return simple_answer(true, "Model download started on robot");
}

}  // namespace quorin::kiosk
