/*
 * Downloads a hub repository by running the Python download script as a child process and turning
 * its output into progress events. The id and name are checked first, then the target folder is
 * made, and only then is the child started. Its standard output is cut into lines, each mapped
 * from the script's JSON to an event for the page, while standard error is gathered whole. After
 * both streams have been read, the exit status decides between the completed event and an error
 * carrying the gathered text.
 */
#include "modules/ai_model/services/model_download.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/platform/beneath.hpp"
#include "core/platform/os_error.hpp"
#include "core/types/datetime.hpp"
#include "core/types/utf8.hpp"
#include "modules/ai_model/services/download_script.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "services/process/line_splitter.hpp"

namespace quorin::ai_model_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetadataFallback = "Failed to read repository metadata for byte progress";
constexpr std::string_view kUnknownError = "Unknown model download error";

using utf8::trim_white_space;

[[nodiscard]] bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Applies to the id as given, without trimming it: a space inside or around it is refused by the
// character test. "org/act-1.0" passes, while "org/a..b" fails on the double dot although each of
// its characters is allowed.
[[nodiscard]] bool valid_repo_id(std::string_view id) {
  if (trim_white_space(id).empty() || id.starts_with('/')) return false;
  if (id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

// Unlike a repository id, a name may hold spaces but no slash, so it stays a single path
// component. An empty name passes, which is why the caller tests for that beforehand.
[[nodiscard]] bool valid_model_name(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// A missing key, a non-integer or a number outside the signed 64-bit range becomes null, so the
// event keeps the key either way. The script's starting line has no speed_bps, for example, and
// gives speedBps null.
[[nodiscard]] json::Value integer_rule(const json::Value& line, std::string_view key) {
  const json::Value* value = line.find(key);
  if (value == nullptr || !value->is_integer()) return json::Value();
  if (auto number = value->as_i64()) return json::Value(*number);
  return json::Value();
}

[[nodiscard]] json::Value text_or(const json::Value& line, std::string_view key, json::Value fallback) {
  const json::Value* value = line.find(key);
  if (value != nullptr && value->is_string()) return *value;
  return fallback;
}

}  // namespace

// Returns nothing for a line that is not a JSON object, has no text event, or names an event other
// than the two handled here; the caller then emits nothing for it.
std::optional<DownloadProgress> map_download_line(std::string_view repo_id, std::string_view line,
                                                  std::int64_t now_ms) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* event = parsed->find("event");
  if (event == nullptr || !event->is_string()) return std::nullopt;
  DownloadProgress payload{{"repoId", json::Value(std::string(repo_id))}};
  if (event->as_string() == "progress") {
    payload.set("status", text_or(*parsed, "status", json::Value("downloading")));
    payload.set("progress", integer_rule(*parsed, "progress"));
    payload.set("downloadedBytes", integer_rule(*parsed, "downloaded_bytes"));
    payload.set("totalBytes", integer_rule(*parsed, "total_bytes"));
    payload.set("speedBps", integer_rule(*parsed, "speed_bps"));
    payload.set("stallSeconds", integer_rule(*parsed, "stall_seconds"));
    payload.set("currentFile", text_or(*parsed, "active_file", json::Value()));
    payload.set("currentFileBytes", integer_rule(*parsed, "active_file_bytes"));
    payload.set("currentFileTotalBytes", integer_rule(*parsed, "active_file_total_bytes"));
    payload.set("updatedAtEpochMs", json::Value(now_ms));
    return payload;
  }
  // Reported as downloading because the script carries on after a failed listing. If nothing was
  // listed, its total is 0 and its later lines report 0 percent until the end.
  if (event->as_string() == "metadata_error") {
    payload.set("status", json::Value("downloading"));
    payload.set("message", text_or(*parsed, "message", json::Value(std::string(kMetadataFallback))));
    return payload;
  }
  return std::nullopt;
}

Expected<std::string> download_model_from_hub(AppHandle& app, std::string_view repo_id,
                                              const std::optional<std::string>& model_name) {
  if (!valid_repo_id(repo_id)) return err("Invalid repo_id");

  std::optional<std::string_view> given_name;
  if (model_name) {
    std::string_view trimmed = trim_white_space(*model_name);
    // A blank name counts as none given, so "  " falls back to the name derived from the id. The
    // view points into model_name, which outlives it.
    if (!trimmed.empty()) given_name = trimmed;
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole id is the name: "act"
  // gives "act", "org/act" gives "act", and "org/" gives an empty name, refused next.
  std::string_view name = given_name ? *given_name : trim_white_space(repo_id.substr(repo_id.rfind('/') + 1));
  if (name.empty()) return err("Unable to derive model name from repo_id");
  if (name.starts_with('/') || !valid_model_name(name)) return err("Invalid model_name");

  // A derived name is only checked above, not passed on; the lookup by id alone chooses the folder
  // in that case.
  auto folder =
      given_name ? directory::get_ai_model_path(repo_id, *given_name) : directory::get_ai_model_dir(repo_id);
  if (!folder) return std::move(folder).take_error();
  // Made folder by folder below the cache root by the guard: a link, a FIFO or a mount point in
  // the place of ai_models, of the model's folder or of its sub-folder is refused by name, and
  // nothing is made where it leads.
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  // The guard takes a path relative to the cache root, so the absolute folder is rewritten
  // lexically, without reading the disk.
  const fs::path relative = folder->lexically_relative(*cache);
  platform::OpenFolder made;
  if (const int e = platform::open_folder_below(*cache, relative, true, made); e != 0) {
    return err("Failed to create model directory: " + platform::below_error_text(*cache, relative, e));
  }
  auto python = directory::get_python_executable();
  if (!python) return std::move(python).take_error();

  const std::string id(repo_id);
  // Emitted only once the checks, the folder and the interpreter lookup have succeeded; a refusal
  // before this point shows only in the returned error.
  app.emit(events::kAiModelDownloadProgress,
           {{"repoId", json::Value(id)}, {"status", json::Value("starting")}, {"progress", json::Value(0)}});

  process::ChildCommand command;
  command.program = python->string();
  // The order is fixed by the script, which reads the id as sys.argv[1] and the folder as
  // sys.argv[2]. Passing them as arguments keeps them out of the program text, so neither needs
  // quoting, and -u keeps Python from buffering its output.
  command.args = {"-u", "-c", std::string(kModelDownloadScript), id, folder->string()};
  auto child = process::Child::spawn(command);
  if (!child) return err("Failed to launch model download process: " + child.error());
  process::UniqueFd out = (*child)->take_stdout();
  if (out.get() < 0) return err("Failed to capture download stdout");
  process::UniqueFd error_pipe = (*child)->take_stderr();
  if (error_pipe.get() < 0) return err("Failed to capture download stderr");

  // Bytes arrive in arbitrary pieces, so a JSON line may be split over several reads; the splitter
  // holds state between calls and must outlive the reading below.
  process::LineSplitter lines;
  auto relay = [&](std::string_view line) {
    // A line that is not UTF-8 (or was cut for its length) is no JSON text: the parse drops it.
    if (auto payload = map_download_line(id, line, DateTime::now().unix_millis())) {
      app.emit(events::kAiModelDownloadProgress, std::move(*payload));
    }
    return true;
  };
  std::string error_text;
  process::OutputHandler reader;
  // Both streams are consumed in the same pass: if standard error were left unread, the child
  // could block on a full pipe and never finish.
  reader.bytes = [&](process::OutputStream stream, std::string_view bytes) {
    if (stream == process::OutputStream::Stderr) {
      error_text.append(bytes);
      return true;
    }
    return lines.feed(bytes, relay);
  };
  reader.ended = [&](process::OutputStream stream) {
    // Only standard output is split into lines, so only its end has to finish the splitter.
    return stream == process::OutputStream::Stderr || lines.finish(relay);
  };
  process::read_child_output(std::move(out), std::move(error_pipe), reader);

  // Waited for after the reading, so the error text is complete when the status is judged.
  const process::ExitStatus status = (*child)->wait();
  // The interpreter's output as text, invalid bytes shown as U+FFFD, the way path text is made.
  std::string stderr_text = std::string(trim_white_space(directory::path_text(fs::path(error_text))));
  // The exit code alone decides: warnings on standard error do not spoil a zero exit, and their
  // text is dropped. A child that ended without an exit code takes the error path.
  if (status.code && *status.code == 0) {
    app.emit(
        events::kAiModelDownloadProgress,
        {{"repoId", json::Value(id)}, {"status", json::Value("completed")}, {"progress", json::Value(100)}});
    return std::string(kDownloadCompleted);
  }
  // The script re-raises a failed download, so this is normally Python's traceback; the fixed text
  // stands in when standard error was blank.
  std::string message = stderr_text.empty() ? std::string(kUnknownError) : std::move(stderr_text);
  app.emit(
      events::kAiModelDownloadProgress,
      {{"repoId", json::Value(id)}, {"status", json::Value("error")}, {"message", json::Value(message)}});
  return err(std::move(message));
}

}  // namespace quorin::ai_model_service
