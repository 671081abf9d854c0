/*
 * Answers the page's "plugin:FACILITY|operation" commands. FacilityRegistry::dispatch has the
 * access rules admit a command, splits its name and hands it to the built-in or installed facility
 * of that name, whose table maps the operation to a body that checks the arguments and replies.
 * The bodies share the registry's listener and resource tables, each guarded by its own mutex,
 * because updater jobs reach the resources from the blocking pool. Each facility may also add a
 * script that gives the page helper functions for its commands.
 */
#include "main/shell/facilities.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <variant>

#include "main/app/self_updater.hpp"
#include "main/shell/opener.hpp"
#include "main/shell/page_scripts.hpp"
#include "main/types/utf8.hpp"

namespace quorin::shell {

namespace {

namespace fs = std::filesystem;

// Used to recognise and strip a command name in dispatch, and to rebuild the full name in
// TableFacility::call.
constexpr std::string_view kPrefix = "plugin:";
// The window shell's own version, answered by "plugin:app|shell_version".
constexpr std::string_view kShellVersion = "0.1.0";

// Wraps body in a function of its own that sets it as one member of window.__QUORIN__. When that
// object does not exist the script does nothing, so it must run after the object is made. Both
// texts go in unquoted: body must be a JavaScript expression, and it may use the local name api.
std::string member_script(std::string_view member, std::string_view body) {
  return "(() => { const api = window.__QUORIN__; if (!api) return; api." + std::string(member) + " = " +
         std::string(body) + "; })();\n";
}

// Argument errors use the same wording as the application's own commands.
Error invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return err("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
             "`: " + std::string(message));
}

// The member under key; absent when the key is missing or null. Errors when the call carried
// bytes instead of an arguments object.
Expected<const json::Value*> member(std::string_view command, const std::optional<json::Value>& args,
                                    std::string_view key) {
  // No arguments value at all is how a bytes payload shows up here; it is an error even for keys
  // that are optional.
  if (!args) {
    return invalid_args(command, key,
                        "command " + std::string(command) + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  // Arguments that are JSON but not an object count as having no members. The pointer returned
  // leads into args, so it is good only as long as args is.
  const json::Value* value = args->is_object() ? args->find(key) : nullptr;
  return (value == nullptr || value->is_null()) ? nullptr : value;
}

Expected<std::string> required_text(std::string_view command, const std::optional<json::Value>& args,
                                    std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::move(value).take_error();
  // member folds a missing key and an explicit null into one result, so args is looked at again to
  // give each its own message.
  if (*value == nullptr) {
    if (!args->is_object() || args->find(key) == nullptr) {
      return invalid_args(command, key,
                          "command " + std::string(command) + " missing required key " + std::string(key));
    }
    return invalid_args(command, key, "invalid type: null, expected a string");
  }
  if (!(*value)->is_string()) return invalid_args(command, key, "expected a string");
  return (*value)->as_string();
}

// A missing key and a null both give an empty optional; a value of another type is an error and is
// not ignored.
Expected<std::optional<std::string>> optional_text(std::string_view command,
                                                   const std::optional<json::Value>& args,
                                                   std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::move(value).take_error();
  if (*value == nullptr) return std::optional<std::string>();
  if (!(*value)->is_string()) return invalid_args(command, key, "expected a string");
  return std::optional<std::string>((*value)->as_string());
}

// Reads a flag one level down, as in {"options": {"recursive": true}}. It is false when the outer
// value is missing, null or not an object, and when the flag itself is missing or null. A flag of
// another type is an error reported under the outer key.
Expected<bool> optional_flag(std::string_view command, const std::optional<json::Value>& args,
                             std::string_view object_key, std::string_view key) {
  auto options = member(command, args, object_key);
  if (!options) return std::move(options).take_error();
  if (*options == nullptr) return false;
  const json::Value* flag = (*options)->is_object() ? (*options)->find(key) : nullptr;
  if (flag == nullptr || flag->is_null()) return false;
  if (!flag->is_bool()) return invalid_args(command, object_key, "expected a boolean " + std::string(key));
  return flag->as_bool();
}

Expected<std::uint64_t> required_id(std::string_view command, const std::optional<json::Value>& args,
                                    std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::move(value).take_error();
  // Missing, null and anything that as_u64 cannot give as a number share one message.
  if (*value == nullptr || !(*value)->as_u64()) return invalid_args(command, key, "expected a resource id");
  return *(*value)->as_u64();
}

// A facility whose operations are a table from operation name to body.
class TableFacility : public FacilityLayer {
 public:
  using Body =
      std::function<void(FacilityCall&, std::string_view command, const std::optional<json::Value>&, Reply&)>;
  // The name is kept as a view, so it must outlive the facility; the classes below pass string
  // literals.
  explicit TableFacility(std::string_view name) : name_(name) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  bool call(FacilityCall& call, std::string_view operation, const std::optional<json::Value>& args,
            Reply& reply) override {
    auto it = bodies_.find(operation);
    // False means that nothing was replied, so the caller still has to answer the command.
    if (it == bodies_.end()) return false;
    // The full name, such as "plugin:fs|exists", is rebuilt so that argument errors name the
    // command as the page wrote it.
    const std::string command = std::string(kPrefix) + std::string(name_) + "|" + std::string(operation);
    it->second(call, command, args, reply);
    return true;
  }

 protected:
  // Meant for constructors of derived classes. The first body registered for an operation stays; a
  // second one under the same name is dropped by emplace.
  void on(std::string_view operation, Body body) { bodies_.emplace(std::string(operation), std::move(body)); }

 private:
  std::string_view name_;
  // std::less<> lets call look up a string_view without making a string of it.
  std::map<std::string, Body, std::less<>> bodies_;
};

// ---------------------------------------------------------------------------------------------
// Process control

class ProcessFacility final : public TableFacility {
 public:
  // Both operations reply before they ask the application to end, because the page may be gone by
  // the time those calls have done their work.
  ProcessFacility() : TableFacility("process") {
    on("exit", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto code = member(command, args, "code");
      if (!code) return reply(std::move(code).take_error());
      // The status stays 0 when the page gives no code or null.
      std::int64_t status = 0;
      if (*code != nullptr) {
        // A number with a fraction is refused, and so is one outside 32 bits: 2147483647 passes,
        // 2147483648 does not. Without the range check the cast to int below could change the
        // value.
        auto number = (*code)->is_integer() ? (*code)->as_i64() : std::nullopt;
        if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
            *number > std::numeric_limits<std::int32_t>::max()) {
          return reply(invalid_args(command, "code", "expected an i32 exit code"));
        }
        status = *number;
      }
      reply(json::Value(nullptr));
      call.app.exit(static_cast<int>(status));
    });
    on("restart", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(nullptr));
      call.app.restart();
    });
  }

  [[nodiscard]] std::string page_script() const override {
    // The page's name relaunch stands for the operation "restart"; exit without an argument sends
    // code 0.
    return member_script("process", R"JS({
    exit: (code = 0) => api.invoke("plugin:process|exit", { code }),
    relaunch: () => api.invoke("plugin:process|restart", {}),
  })JS");
  }
};

// ---------------------------------------------------------------------------------------------
// Opener: only the system's default handler, only what the scopes admit.

class OpenerFacility final : public TableFacility {
 public:
  // Both operations share open; the flag selects the scope check, the further URL check and how
  // the argument is formed.
  OpenerFacility() : TableFacility("opener") {
    on("open_url", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(open(call, command, "url", args, /*is_url=*/true));
    });
    on("open_path", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(open(call, command, "path", args, /*is_url=*/false));
    });
  }

  [[nodiscard]] std::string page_script() const override {
    // The script that link_click_script returns is added after the helper object, so it comes with
    // this facility and is absent when the facility is not installed.
    return member_script("opener", R"JS({
    openUrl: (url, openWith) => api.invoke("plugin:opener|open_url", { url, with: openWith }),
    openPath: (path, openWith) => api.invoke("plugin:opener|open_path", { path, with: openWith }),
  })JS") + std::string(link_click_script());
  }

 private:
  // Works in a fixed order: read the arguments, check the scopes, check the URL, start the
  // handler. An early return at any step leaves the handler unstarted.
  static Expected<json::Value> open(FacilityCall& call, std::string_view command, std::string_view key,
                                    const std::optional<json::Value>& args, bool is_url) {
    auto target = required_text(command, args, key);
    if (!target) return std::move(target).take_error();
    auto with = optional_text(command, args, "with");
    if (!with) return std::move(with).take_error();
    // A copy, so that adding the global scope does not alter the admission. Both kinds of scope
    // are judged in one call, so a deny entry in either refuses the target.
    std::vector<const Scope*> scopes = call.admission.command_scopes;
    scopes.push_back(call.admission.global_scope);
    const bool admitted =
        is_url ? url_admitted(scopes, *target)
               : path_admitted(scopes, *target, call.folders, call.context.fs.require_literal_leading_dot);
    // A named program is never run: the page may only use the system's default handler.
    if (!admitted || with->has_value()) {
      // The refusal names the program too when one was given, as in "Not allowed to open path /a
      // with b", even if the path alone would have been admitted.
      std::string text =
          std::string(is_url ? "Not allowed to open url " : "Not allowed to open path ") + *target;
      if (with->has_value()) text += " with " + **with;
      return err(std::move(text));
    }
    if (is_url) {
      // A second test for URLs that the scopes have admitted; its error goes to the page
      // unchanged.
      if (auto valid = check_url(*target); !valid) return std::move(valid).take_error();
    }
    // A URL is handed on as written, while a path first goes through path_argument.
    const std::string argument = is_url ? *target : path_argument(*target);
    if (auto started = open_with_system_handler(argument); !started) {
      return err("Failed to open " + *target + ": " + started.error());
    }
    return json::Value(nullptr);
  }
};

// ---------------------------------------------------------------------------------------------
// Native dialogs

class DialogFacility final : public TableFacility {
 public:
  // The three operations differ just in their buttons, which also decide the label keys that are
  // read and the form of the answer.
  DialogFacility() : TableFacility("dialog") {
    on("message", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      show(call, command, args, DialogRequest::Buttons::Ok, reply);
    });
    on("confirm", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      show(call, command, args, DialogRequest::Buttons::OkCancel, reply);
    });
    on("ask", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      show(call, command, args, DialogRequest::Buttons::YesNo, reply);
    });
  }

  [[nodiscard]] std::string page_script() const override {
    // The options are merged into the top level of the arguments, where show looks for title, kind
    // and the labels. An option called message would replace the first parameter.
    return member_script("dialog", R"JS({
    message: (message, options = {}) => api.invoke("plugin:dialog|message", Object.assign({ message }, options)),
    ask: (message, options = {}) => api.invoke("plugin:dialog|ask", Object.assign({ message }, options)),
    confirm: (message, options = {}) => api.invoke("plugin:dialog|confirm", Object.assign({ message }, options)),
  })JS");
  }

 private:
  // Fills a request from the arguments and passes it to the window host. Each failed check replies
  // once and returns, so no dialog appears for a call with a bad argument.
  static void show(FacilityCall& call, std::string_view command, const std::optional<json::Value>& args,
                   DialogRequest::Buttons buttons, Reply& reply) {
    DialogRequest request;
    request.buttons = buttons;
    auto message = required_text(command, args, "message");
    if (!message) return reply(std::move(message).take_error());
    request.message = *message;
    const bool yes_no = buttons == DialogRequest::Buttons::YesNo;
    // Pairs an argument key with the field it fills, so that one loop handles the four optional
    // texts.
    struct Text {
      std::string_view key;
      std::string* into;
    };
    // "ask" takes its labels from yesButtonLabel and noButtonLabel; the other two take them from
    // okButtonLabel and cancelButtonLabel. Either way they end up in ok_label and cancel_label.
    for (const Text& text : {Text{"title", &request.title}, Text{"kind", &request.kind},
                             Text{yes_no ? "yesButtonLabel" : "okButtonLabel", &request.ok_label},
                             Text{yes_no ? "noButtonLabel" : "cancelButtonLabel", &request.cancel_label}}) {
      auto value = optional_text(command, args, text.key);
      if (!value) return reply(std::move(value).take_error());
      // An absent text leaves the field's default from DialogRequest in place.
      if (*value) *text.into = **value;
    }
    // Tested after the loop, so the default kind passes the same test as one given by the page.
    if (request.kind != "info" && request.kind != "warning" && request.kind != "error") {
      return reply(invalid_args(command, "kind", "expected one of info, warning, error"));
    }
    if (call.host == nullptr) return reply(err("no window to show a dialog in"));
    // The reply and the buttons are captured by value because the callback may run after show has
    // returned and its references are gone.
    call.host->show_dialog(std::move(request), [reply, buttons](bool accepted) {
      // A plain message answers null however it was closed; the other two answer true or false.
      if (buttons == DialogRequest::Buttons::Ok) {
        reply(json::Value(nullptr));
      } else {
        reply(json::Value(accepted));
      }
    });
  }
};

// ---------------------------------------------------------------------------------------------
// File-system access, limited by the fs scope.

class FsFacility final : public TableFacility {
 public:
  // Each operation passes its paths through admitted_path before its body touches the disk. The
  // bodies use the error_code forms of the library calls, so that a failure becomes a reply and
  // not an exception.
  FsFacility() : TableFacility("fs") {
    on("exists", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        // A failed query, for example for lack of permission, answers false and not an error.
        // Links are followed, so a link whose target is gone also gives false.
        return json::Value(fs::exists(path, ec));
      }));
    });
    on("read_file", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        auto bytes = read_all(path);
        if (!bytes) return std::move(bytes).take_error();
        json::Array array;
        array.reserve(bytes->size());
        // The bytes travel as a JSON array of numbers. Going through unsigned char keeps them
        // between 0 and 255: byte 0xFF gives 255, where a signed char would give -1 first.
        for (unsigned char c : *bytes) array.emplace_back(static_cast<unsigned>(c));
        return json::Value(std::move(array));
      }));
    });
    on("read_text_file", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        auto bytes = read_all(path);
        if (!bytes) return std::move(bytes).take_error();
        // Bytes that are not valid UTF-8 are replaced, so the text may differ from the file;
        // read_file gives the exact bytes.
        return json::Value(utf8::lossy(*bytes));
      }));
    });
    on("read_dir", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(with_path(call, command, args, "path", [](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        json::Array entries;
        // Both the constructor and increment report through ec. A folder that cannot be opened
        // skips the loop, and an error halfway ends it; either way the check below replies with
        // the error and drops the entries gathered so far.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
          // A code of its own for the type queries: an entry whose type cannot be read shows false
          // in these fields and does not end the listing. The first two queries follow links and
          // the third does not, so a link to a folder has isDirectory and isSymlink both true.
          std::error_code kind;
          entries.emplace_back(json::Object{
              {"name", json::Value(utf8::lossy(it->path().filename().string()))},
              {"isDirectory", json::Value(it->is_directory(kind))},
              {"isFile", json::Value(it->is_regular_file(kind))},
              {"isSymlink", json::Value(it->is_symlink(kind))},
          });
        }
        if (ec)
          return err("failed to read directory at path: " + path.string() + " with error: " + ec.message());
        return json::Value(std::move(entries));
      }));
    });
    on("mkdir", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      // The flag is read before the path, so a malformed flag is reported even when the path would
      // be refused.
      auto recursive = optional_flag(command, args, "options", "recursive");
      if (!recursive) return reply(std::move(recursive).take_error());
      reply(with_path(call, command, args, "path", [&](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        if (*recursive) {
          // Makes missing parents as well and accepts a folder that is already there.
          fs::create_directories(path, ec);
        } else if (!fs::create_directory(path, ec) && !ec) {
          // create_directory returns false without an error when the folder already exists. The
          // page gets an error for that case unless it asked for recursive.
          ec = std::make_error_code(std::errc::file_exists);
        }
        if (ec)
          return err("failed to create directory at path: " + path.string() + " with error: " + ec.message());
        return json::Value(nullptr);
      }));
    });
    on("remove", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto recursive = optional_flag(command, args, "options", "recursive");
      if (!recursive) return reply(std::move(recursive).take_error());
      reply(with_path(call, command, args, "path", [&](const fs::path& path) -> Expected<json::Value> {
        std::error_code ec;
        if (*recursive) {
          // Removes a whole tree, and does not treat a missing path as an error.
          fs::remove_all(path, ec);
        } else if (!fs::remove(path, ec) && !ec) {
          // Without recursive, a missing path is an error: remove returns false and leaves ec
          // clear, so the code is set by hand. A folder that still has entries fails in remove
          // itself.
          ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        if (ec) return err("failed to remove path: " + path.string() + " with error: " + ec.message());
        return json::Value(nullptr);
      }));
    });
    on("rename", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(two_paths(call, command, args, "oldPath", "newPath",
                      [](const fs::path& from, const fs::path& to) -> Expected<json::Value> {
                        std::error_code ec;
                        // Both names have passed the scope by now. An existing file under the new
                        // name is replaced.
                        fs::rename(from, to, ec);
                        if (ec)
                          return err("failed to rename old path: " + from.string() +
                                     " to new path: " + to.string() + " with error: " + ec.message());
                        return json::Value(nullptr);
                      }));
    });
    on("copy_file", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(two_paths(call, command, args, "fromPath", "toPath",
                      [](const fs::path& from, const fs::path& to) -> Expected<json::Value> {
                        std::error_code ec;
                        // An existing target file is overwritten; without this option the copy
                        // would fail.
                        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
                        if (ec)
                          return err("failed to copy file from path: " + from.string() +
                                     " to path: " + to.string() + " with error: " + ec.message());
                        return json::Value(nullptr);
                      }));
    });
  }

  [[nodiscard]] std::string page_script() const override {
    // Helper functions are given for the four reading operations. The changing ones, such as mkdir
    // and remove, have none here and are called by their command name.
    return member_script("fs", R"JS({
    exists: (path) => api.invoke("plugin:fs|exists", { path }),
    readFile: (path) => api.invoke("plugin:fs|read_file", { path }),
    readTextFile: (path) => api.invoke("plugin:fs|read_text_file", { path }),
    readDir: (path) => api.invoke("plugin:fs|read_dir", { path }),
  })JS");
  }

 private:
  static Expected<std::string> read_all(const fs::path& path) {
    // Binary mode keeps line endings and other bytes as they are in the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("failed to open file at path: " + path.string());
    std::ostringstream bytes;
    // An empty file gives empty text: inserting no characters sets a fail bit on the output
    // stream, which is not tested.
    bytes << in.rdbuf();
    if (in.bad()) return err("failed to read file at path: " + path.string());
    return bytes.str();
  }

  // The path named under key once the fs scope admits it, else "forbidden path: P".
  static Expected<fs::path> admitted_path(FacilityCall& call, std::string_view command,
                                          const std::optional<json::Value>& args, std::string_view key) {
    auto path = required_text(command, args, key);
    if (!path) return std::move(path).take_error();
    // Command scopes and global scope are combined as in the opener, on a copy that leaves the
    // admission unchanged.
    std::vector<const Scope*> scopes = call.admission.command_scopes;
    scopes.push_back(call.admission.global_scope);
    if (!path_admitted(scopes, *path, call.folders, call.context.fs.require_literal_leading_dot)) {
      return err("forbidden path: " + *path);
    }
    // The result is the normalised form and not the page's spelling: "/a/b/../c" is used as
    // "/a/c". normalised_absolute gives nothing for a relative path, so this line relies on
    // path_admitted having refused one.
    return *normalised_absolute(*path);
  }

  // Runs body on the one path of a command; when the argument or the scope check fails, body is
  // not run and the error is the answer.
  template <class Body>
  static Expected<json::Value> with_path(FacilityCall& call, std::string_view command,
                                         const std::optional<json::Value>& args, std::string_view key,
                                         Body body) {
    auto path = admitted_path(call, command, args, key);
    if (!path) return std::move(path).take_error();
    return body(*path);
  }

  // Both paths must be admitted before body runs, so a refused target leaves the source untouched.
  // When both would be refused, the error names the first.
  template <class Body>
  static Expected<json::Value> two_paths(FacilityCall& call, std::string_view command,
                                         const std::optional<json::Value>& args, std::string_view from_key,
                                         std::string_view to_key, Body body) {
    auto from = admitted_path(call, command, args, from_key);
    if (!from) return std::move(from).take_error();
    auto to = admitted_path(call, command, args, to_key);
    if (!to) return std::move(to).take_error();
    return body(*from, *to);
  }
};

// ---------------------------------------------------------------------------------------------
// Shell children: the shell scope has no entries, so the page may start no program.

class ShellFacility final : public TableFacility {
 public:
  // Both operations check their argument first, so a malformed call gets the usual argument error;
  // a well-formed one is then refused. No process is started and none is tracked.
  ShellFacility() : TableFacility("shell") {
    on("spawn", [](FacilityCall&, std::string_view command, const auto& args, Reply& reply) {
      auto program = required_text(command, args, "program");
      if (!program) return reply(std::move(program).take_error());
      reply(err("program not allowed on the configured shell scope: " + *program));
    });
    on("kill", [](FacilityCall&, std::string_view command, const auto& args, Reply& reply) {
      auto pid = required_id(command, args, "pid");
      if (!pid) return reply(std::move(pid).take_error());
      reply(err("no child process with id " + std::to_string(*pid) + " was started by the page"));
    });
  }

  [[nodiscard]] std::string page_script() const override {
    // The cmd member sent by kill, like args and options sent by spawn, is not read by the bodies
    // above.
    return member_script("shell", R"JS({
    spawn: (program, args = [], options = {}) => api.invoke("plugin:shell|spawn", { program, args, options }),
    kill: (pid) => api.invoke("plugin:shell|kill", { cmd: "killChild", pid }),
  })JS");
  }
};

// ---------------------------------------------------------------------------------------------
// Self-updater. A check that finds a release keeps it in the resource table; the page installs it
// by its number. The network and the installation run on the blocking pool.

class UpdaterFacility final : public TableFacility {
 public:
  // A release moves through these operations by number: check stores it and gives its rid;
  // download_and_install takes that rid and finishes the job, or download turns it into a second
  // rid for the fetched release, which install takes. The jobs capture this and the resource table
  // by address, so both must outlive any job still running.
  UpdaterFacility() : TableFacility("updater") {
    on("check", [this](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      auto updater = updater_for(call.context);
      ResourceTable& resources = call.resources;
      call.app.runtime().spawn_blocking([this, updater, &resources, reply] {
        // updater holds either a working updater or the error from making it. The error is
        // reported here, so std::get on the next line cannot throw.
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        auto checked = std::get<SelfUpdater>(*updater).check();
        if (const auto* failed = std::get_if<UpdaterError>(&checked)) return reply(err(failed->text));
        auto& found = std::get<std::optional<ReleaseUpdate>>(checked);
        // Null tells the page that the check worked and found no release to offer.
        if (!found) return reply(json::Value(nullptr));
        auto update = std::make_shared<ReleaseUpdate>(std::move(*found));
        // The resource table holds the owning reference, so the update lives until the page closes
        // rid, apart from jobs that are using it.
        const std::uint64_t rid = resources.add(update);
        {
          std::lock_guard lock(mutex_);
          // Recorded before the reply goes out. Otherwise the page could send the rid back before
          // held knows it and be told that it is invalid.
          pending_[rid] = update;
        }
        reply(json::Value(json::Object{
            {"rid", json::Value(rid)},
            {"currentVersion", json::Value(update->current_version)},
            {"version", json::Value(update->version)},
            {"date", update->date ? json::Value(*update->date) : json::Value(nullptr)},
            {"body", json::Value(update->body)},
            {"rawJson", update->raw_json},
        }));
      });
    });
    on("download_and_install", [this](FacilityCall& call, std::string_view command, const auto& args,
                                      Reply& reply) {
      auto update = pending_update(call, command, args, "rid");
      if (!update) return reply(std::move(update).take_error());
      auto updater = updater_for(call.context);
      // The job holds a shared reference of its own, so the update stays alive if the page closes
      // its rid while the installation runs.
      call.app.runtime().spawn_blocking([this, updater, update = *update, reply] {
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        reply(install_alone([&] { return std::get<SelfUpdater>(*updater).download_and_install(*update); }));
      });
    });
    on("download", [this](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto update = pending_update(call, command, args, "rid");
      if (!update) return reply(std::move(update).take_error());
      auto updater = updater_for(call.context);
      ResourceTable& resources = call.resources;
      call.app.runtime().spawn_blocking([this, updater, update = *update, &resources, reply] {
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        auto downloaded = std::get<SelfUpdater>(*updater).download(*update);
        if (const auto* failed = std::get_if<UpdaterError>(&downloaded)) return reply(err(failed->text));
        auto release = std::get<std::shared_ptr<VerifiedRelease>>(std::move(downloaded));
        // The fetched release gets its own rid, separate from that of the update, and must be
        // recorded in downloads_ for install to accept it.
        const std::uint64_t rid = resources.add(release);
        {
          std::lock_guard lock(mutex_);
          downloads_[rid] = release;
        }
        reply(json::Value(rid));
      });
    });
    on("install", [this](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      // The update's rid must still be open, although the job below works from the release behind
      // bytesRid alone.
      auto update = pending_update(call, command, args, "updateRid");
      if (!update) return reply(std::move(update).take_error());
      auto bytes_rid = required_id(command, args, "bytesRid");
      if (!bytes_rid) return reply(std::move(bytes_rid).take_error());
      auto release = held(call.resources, downloads_, *bytes_rid);
      if (!release) return reply(err("resource id " + std::to_string(*bytes_rid) + " is invalid"));
      auto updater = updater_for(call.context);
      call.app.runtime().spawn_blocking([this, updater, release, reply] {
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        reply(install_alone([&] { return std::get<SelfUpdater>(*updater).install(*release); }));
      });
    });
  }
  // Sets an empty object, so the page can see that the updater is present but gets no helper
  // functions from it.
  [[nodiscard]] std::string page_script() const override { return member_script("updater", "{}"); }

 private:
  using Obtained = std::variant<SelfUpdater, UpdaterError>;

  // Runs one installation at a time and gives its answer once the installation's lock is
  // released, so that a page that tries again at once is not told that one still runs.
  template <class Install>
  Expected<json::Value> install_alone(Install install) {
    // Declared outside the inner block so that the outcome survives the release of the lock.
    std::optional<UpdaterError> failed;
    {
      // Tries the lock and does not wait: a second installation gets an error at once and does not
      // hold up a thread of the pool.
      std::unique_lock installing(install_mutex_, std::try_to_lock);
      if (!installing) return err("An update is already being installed");
      failed = install();
    }
    // A set value is a failure; an empty one means that the installation went through, and the
    // page gets null.
    if (failed) return err(failed->text);
    return json::Value(nullptr);
  }

  // Made once, at the first call: the installed tree is where the program ran from at that time.
  std::shared_ptr<const Obtained> updater_for(const AppContext& context) {
    std::lock_guard lock(mutex_);
    // A failure to make the updater is kept as well, so later calls report the same error and do
    // not try again. The lock is held while it is made, so two first calls cannot make two.
    if (!updater_) {
      updater_ =
          std::make_shared<const Obtained>(SelfUpdater::for_app(context.updater, context.package.version));
    }
    return updater_;
  }

  // What rid stands for, when rid is one that this facility handed out for that kind of object
  // and the page has not closed it.
  template <class T>
  std::shared_ptr<T> held(ResourceTable& resources, std::map<std::uint64_t, std::weak_ptr<T>>& handed_out,
                          std::uint64_t rid) {
    // Read before mutex_ is taken, so the table's lock and this one are not held together here.
    const auto in_table = resources.get(rid);
    std::lock_guard lock(mutex_);
    auto it = handed_out.find(rid);
    if (it == handed_out.end()) return nullptr;
    auto object = it->second.lock();
    // Comparing the two objects catches a closed rid whose object still lives because a job is
    // using it: the weak reference can be locked, but the table gives null, so the rid is refused.
    if (!object || object.get() != in_table.get()) return nullptr;
    return object;
  }

  // Shared by the three operations that start from a found update; a closed number, an unknown one
  // and one that stands for a download get the same error.
  Expected<std::shared_ptr<ReleaseUpdate>> pending_update(FacilityCall& call, std::string_view command,
                                                          const std::optional<json::Value>& args,
                                                          std::string_view key) {
    auto rid = required_id(command, args, key);
    if (!rid) return std::move(rid).take_error();
    auto update = held(call.resources, pending_, *rid);
    if (!update) return err("resource id " + std::to_string(*rid) + " is invalid");
    return update;
  }

  // Guards updater_ and the two maps. It is held briefly for look-ups and is separate from
  // install_mutex_, so other calls need not wait for a running installation.
  std::mutex mutex_;
  std::shared_ptr<const Obtained> updater_;
  // Weak references: the maps record which numbers this facility gave out and for which kind,
  // while the resource table owns the objects. Owning them here would keep a release in memory
  // after the page has closed it.
  std::map<std::uint64_t, std::weak_ptr<ReleaseUpdate>> pending_;
  std::map<std::uint64_t, std::weak_ptr<VerifiedRelease>> downloads_;
  std::mutex install_mutex_;
};

// ---------------------------------------------------------------------------------------------
// Built-in facilities: the application's identity, events, resources and the window getters.

class AppFacility final : public TableFacility {
 public:
  // These operations read no arguments and none of them can fail; the values come from the
  // application context or are fixed.
  AppFacility() : TableFacility("app") {
    on("name", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(call.context.product_name));
    });
    on("version", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(call.context.package.version.text()));
    });
    on("identifier", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      reply(json::Value(call.context.identifier));
    });
    on("shell_version",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(kShellVersion)); });
    // Installed from an archive of the program's tree, not from a system package.
    on("bundle_type",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(nullptr)); });
    // The application-level events these stand for (a mobile back button) never occur here.
    on("register_listener",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(nullptr)); });
    // Answers as if the listener had been removed, since register_listener above keeps nothing.
    on("remove_listener",
       [](FacilityCall&, std::string_view, const auto&, Reply& reply) { reply(json::Value(nullptr)); });
  }
};

class EventFacility final : public TableFacility {
 public:
  EventFacility() : TableFacility("event") {
    on("listen", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto event = required_text(command, args, "event");
      if (!event) return reply(std::move(event).take_error());
      // A name that fails this check is refused before it takes an entry in the table.
      if (auto valid = check_event_name(*event); !valid) return reply(std::move(valid).take_error());
      // The page gets the listener's number and must send it back as eventId, with the same event
      // name, to end the listening.
      reply(json::Value(call.listeners.add(*event)));
    });
    on("unlisten", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto event = required_text(command, args, "event");
      if (!event) return reply(std::move(event).take_error());
      auto id = required_id(command, args, "eventId");
      if (!id) return reply(std::move(id).take_error());
      // Removing an unknown event or number changes nothing and still answers null, so a repeated
      // unlisten is harmless.
      call.listeners.remove(*event, *id);
      reply(json::Value(nullptr));
    });
    // One body for both names; it reads no target, so emit_to sends exactly as emit does.
    auto emit = [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto event = required_text(command, args, "event");
      if (!event) return reply(std::move(event).take_error());
      auto payload = member(command, args, "payload");
      if (!payload) return reply(std::move(payload).take_error());
      // A missing payload and an explicit null are both sent as null.
      auto sent = call.app.try_emit(*event, *payload != nullptr ? **payload : json::Value(nullptr));
      if (!sent) return reply(std::move(sent).take_error());
      reply(json::Value(nullptr));
    };
    on("emit", emit);
    on("emit_to", emit);
  }
};

class ResourcesFacility final : public TableFacility {
 public:
  ResourcesFacility() : TableFacility("resources") {
    on("close", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto id = required_id(command, args, "rid");
      if (!id) return reply(std::move(id).take_error());
      // Closing a number twice gives this error the second time. The updater's look-up sees the
      // closure because it asks the same table.
      if (!call.resources.close(*id)) return reply(err("resource id " + std::to_string(*id) + " is invalid"));
      reply(json::Value(nullptr));
    });
  }
};

json::Value size_value(int width, int height) {
  return json::Value(json::Object{{"width", json::Value(width)}, {"height", json::Value(height)}});
}
json::Value position_value(int x, int y) {
  return json::Value(json::Object{{"x", json::Value(x)}, {"y", json::Value(y)}});
}
// The sizes and positions are passed on as the host gave them, with the scale factor beside them
// and not applied.
json::Value monitor_value(const MonitorInfo& monitor) {
  return json::Value(json::Object{{"name", json::Value(monitor.name)},
                                  {"position", position_value(monitor.x, monitor.y)},
                                  {"size", size_value(monitor.width, monitor.height)},
                                  {"scaleFactor", json::Value(monitor.scale_factor)}});
}

class WindowFacility final : public TableFacility {
 public:
  using Getter = json::Value (*)(const WindowState&);

  WindowFacility() : TableFacility("window") {
    // Lambdas without captures convert to plain function pointers, which lets the table be
    // constexpr. A new getter needs just a row here; the loop below supplies the label handling
    // and the errors.
    static constexpr std::pair<std::string_view, Getter> kGetters[] = {
        {"title", [](const WindowState& s) { return json::Value(s.title); }},
        {"is_fullscreen", [](const WindowState& s) { return json::Value(s.fullscreen); }},
        {"is_maximized", [](const WindowState& s) { return json::Value(s.maximized); }},
        {"is_minimized", [](const WindowState& s) { return json::Value(s.minimized); }},
        {"is_decorated", [](const WindowState& s) { return json::Value(s.decorated); }},
        {"is_resizable", [](const WindowState& s) { return json::Value(s.resizable); }},
        {"is_visible", [](const WindowState& s) { return json::Value(s.visible); }},
        {"is_focused", [](const WindowState& s) { return json::Value(s.focused); }},
        {"is_maximizable", [](const WindowState& s) { return json::Value(s.maximizable); }},
        {"is_minimizable", [](const WindowState& s) { return json::Value(s.minimizable); }},
        {"is_closable", [](const WindowState& s) { return json::Value(s.closable); }},
        {"is_enabled", [](const WindowState& s) { return json::Value(s.enabled); }},
        {"is_always_on_top", [](const WindowState& s) { return json::Value(s.always_on_top); }},
        {"inner_size", [](const WindowState& s) { return size_value(s.inner_width, s.inner_height); }},
        {"outer_size", [](const WindowState& s) { return size_value(s.outer_width, s.outer_height); }},
        {"inner_position", [](const WindowState& s) { return position_value(s.inner_x, s.inner_y); }},
        {"outer_position", [](const WindowState& s) { return position_value(s.outer_x, s.outer_y); }},
        {"scale_factor", [](const WindowState& s) { return json::Value(s.scale_factor); }},
        {"theme", [](const WindowState& s) { return json::Value(s.theme); }},
    };
    for (const auto& [operation, getter] : kGetters) {
      on(operation,
         [getter = getter](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
           auto state = window_state(call, command, args);
           if (!state) return reply(std::move(state).take_error());
           reply(getter(*state));
         });
    }
    on("internal_toggle_maximize",
       [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
         auto label = target(call, command, args);
         if (!label) return reply(std::move(label).take_error());
         auto state = window_state(call, command, args);
         if (!state) return reply(std::move(state).take_error());
         // A window that may not be resized or maximized is left alone, and the page still gets
         // null. The host can be used without a test because window_state gives an error when
         // there is none.
         if (state->resizable && state->maximizable) (void)call.host->toggle_maximize(*label);
         reply(json::Value(nullptr));
       });
    on("get_all_windows", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      json::Array labels;
      // Lists at most the calling window, and an empty list when there is no host or the host does
      // not know the window.
      if (call.host != nullptr && call.host->window_state(call.window))
        labels.emplace_back(std::string(call.window));
      reply(json::Value(std::move(labels)));
    });
    on("available_monitors",
       [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
         auto monitors = all_monitors(call, command, args);
         if (!monitors) return reply(std::move(monitors).take_error());
         json::Array list;
         for (const auto& monitor : *monitors) list.push_back(monitor_value(monitor));
         reply(json::Value(std::move(list)));
       });
    on("current_monitor", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      // Which monitor counts as current is marked by the host; pick answers null if none is
      // marked.
      reply(pick(call, command, args, [](const MonitorInfo& m) { return m.current; }));
    });
    on("primary_monitor", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(pick(call, command, args, [](const MonitorInfo& m) { return m.primary; }));
    });
    on("monitor_from_point",
       [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
         auto x = member(command, args, "x");
         auto y = member(command, args, "y");
         if (!x) return reply(std::move(x).take_error());
         if (!y) return reply(std::move(y).take_error());
         // Either coordinate being missing, null or not a number gives this one error, which is
         // reported under "x".
         if (*x == nullptr || *y == nullptr || !(*x)->is_number() || !(*y)->is_number()) {
           return reply(invalid_args(command, "x", "expected a point of two numbers"));
         }
         const double px = (*x)->as_double();
         const double py = (*y)->as_double();
         reply(pick(call, command, args, [px, py](const MonitorInfo& m) {
           // The right and bottom edges are excluded, so a point on a shared border belongs to one
           // monitor. With monitors 1920 wide at x = 0 and x = 1920, 1919.5 falls in the first and
           // 1920 in the second.
           return px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height;
         }));
       });
    on("cursor_position", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      // An absent host and a host that cannot tell the position end in the same error below.
      auto position = call.host != nullptr ? call.host->cursor_position() : std::nullopt;
      if (!position) return reply(err("the cursor position is not known"));
      reply(position_value(position->first, position->second));
    });
  }

 private:
  // The window named by "label", the calling window when none is named.
  static Expected<std::string> target(FacilityCall& call, std::string_view command,
                                      const std::optional<json::Value>& args) {
    auto label = optional_text(command, args, "label");
    if (!label) return std::move(label).take_error();
    // A null label also means the calling window, because optional_text gives nothing for it.
    return label->value_or(std::string(call.window));
  }

  static Expected<WindowState> window_state(FacilityCall& call, std::string_view command,
                                            const std::optional<json::Value>& args) {
    auto label = target(call, command, args);
    if (!label) return std::move(label).take_error();
    // Returns a snapshot; later changes to the window do not show in it. No host and an unknown
    // label give the same error.
    auto state = call.host != nullptr ? call.host->window_state(*label) : std::nullopt;
    if (!state) return err("window not found");
    return *state;
  }

  static Expected<std::vector<MonitorInfo>> all_monitors(FacilityCall& call, std::string_view command,
                                                         const std::optional<json::Value>& args) {
    auto label = target(call, command, args);
    if (!label) return std::move(label).take_error();
    // Tested here because the monitors come straight from the host and not through window_state.
    if (call.host == nullptr) return err("window not found");
    return call.host->monitors(*label);
  }

  // Answers with the first monitor in the host's order that satisfies the predicate, and with
  // null, not an error, when none does.
  template <class Predicate>
  static Expected<json::Value> pick(FacilityCall& call, std::string_view command,
                                    const std::optional<json::Value>& args, Predicate predicate) {
    auto monitors = all_monitors(call, command, args);
    if (!monitors) return std::move(monitors).take_error();
    for (const auto& monitor : *monitors) {
      if (predicate(monitor)) return monitor_value(monitor);
    }
    return json::Value(nullptr);
  }
};

}  // namespace

std::uint64_t ListenerTable::add(const std::string& event) {
  std::lock_guard lock(mutex_);
  // One counter serves all events, so a number stands for one listener across the whole table.
  const std::uint64_t id = next_++;
  listeners_[event].insert(id);
  return id;
}

void ListenerTable::remove(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  // The entry goes with its last listener, because has tests whether the event is present and not
  // whether its set is empty.
  if (it->second.empty()) listeners_.erase(it);
}

bool ListenerTable::has(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return listeners_.find(event) != listeners_.end();
}

void ListenerTable::clear() {
  std::lock_guard lock(mutex_);
  // The counter is left as it is. A late unlisten from before the clearing thus cannot hit a
  // listener added afterwards.
  listeners_.clear();
}

// Takes shared ownership without knowing the type, so whoever reads the entry back must know what
// the number stands for, as the updater does through its maps.
std::uint64_t ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<void> ResourceTable::get(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  // The caller gets a share of the ownership, so the object stays usable even if another thread
  // closes the number right after.
  return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // If the table held the last reference, the object is destroyed while the lock is held, so its
  // destructor must not call back into this table.
  return resources_.erase(id) > 0;
}

void ResourceTable::clear() {
  std::lock_guard lock(mutex_);
  // The counter goes on from where it was, so a number the page kept from before does not come to
  // mean a new resource.
  resources_.clear();
}

// The default for a facility that gives the page no helpers.
std::string FacilityLayer::page_script() const { return {}; }

// Makes the optional facilities; the built-in ones come from the registry's constructor. The
// switch has no default branch, and a value outside these cases falls through to nullptr, which
// install treats as a refusal.
std::unique_ptr<FacilityLayer> make_facility(Facility facility) {
  switch (facility) {
    case Facility::Dialogs:
      return std::make_unique<DialogFacility>();
    case Facility::FileSystem:
      return std::make_unique<FsFacility>();
    case Facility::ProcessControl:
      return std::make_unique<ProcessFacility>();
    case Facility::Opener:
      return std::make_unique<OpenerFacility>();
    case Facility::Shell:
      return std::make_unique<ShellFacility>();
    case Facility::Updater:
      return std::make_unique<UpdaterFacility>();
  }
  return nullptr;
}

// These four are present without being installed. They live in a list of their own, so installed
// and page_scripts do not include them.
FacilityRegistry::FacilityRegistry() {
  builtin_.push_back(std::make_unique<AppFacility>());
  builtin_.push_back(std::make_unique<EventFacility>());
  builtin_.push_back(std::make_unique<ResourcesFacility>());
  builtin_.push_back(std::make_unique<WindowFacility>());
}

bool FacilityRegistry::install(Facility facility) {
  for (const auto& [kind, layer] : layers_) {
    // A facility is installed at most once; a second try changes nothing and returns false.
    if (kind == facility) return false;
  }
  auto layer = make_facility(facility);
  if (!layer) return false;
  layers_.emplace_back(facility, std::move(layer));
  return true;
}

// The names come in the order of installation. They are views that the facilities hand out, not
// copies.
std::vector<std::string_view> FacilityRegistry::installed() const {
  std::vector<std::string_view> names;
  names.reserve(layers_.size());
  for (const auto& [kind, layer] : layers_) names.push_back(layer->name());
  return names;
}

std::string FacilityRegistry::page_scripts(const std::vector<std::string>& order) const {
  std::string scripts;
  for (const auto& name : order) {
    // "core" stands for the bridge script and not for a facility. The order is the caller's, and
    // it matters because the facility scripts need window.__QUORIN__ to exist.
    if (name == "core") {
      scripts += bridge_script();
      continue;
    }
    for (const auto& [kind, layer] : layers_) {
      // A name that is not installed adds nothing and raises no error; a name given twice adds its
      // script twice.
      if (layer->name() == name) scripts += layer->page_script();
    }
  }
  return scripts;
}

// True means that a reply was given or will come later; false means that none was given here,
// because the name lacks the prefix or no facility knows the operation.
bool FacilityRegistry::dispatch(AppHandle& app, ShellHost* host, const AppContext& context,
                                std::string_view window, std::string_view page_url, CommandCall& call) {
  std::string_view name = call.name;
  if (!name.starts_with(kPrefix)) return false;
  // The rules are asked before the name is looked up, so a command that is not admitted gets the
  // refusal whether it exists or not.
  auto admission = admit(context.access, name, window, page_url);
  if (!admission) {
    call.reply(std::move(admission).take_error());
    return true;
  }
  name.remove_prefix(kPrefix.size());
  // "plugin:fs|read_dir" is "fs|read_dir" by now, so bar is 2 and the parts are "fs" and
  // "read_dir". Without a bar, npos + 1 wraps to 0 and both parts are the whole name.
  const auto bar = name.find('|');
  const std::string_view facility = name.substr(0, bar);
  const std::string_view operation = name.substr(bar + 1);
  // Lives on this stack frame. A body that answers later must capture what it needs by value, or
  // refer to things that outlive this call, as the updater does with the resource table.
  FacilityCall facility_call{app, host, context, *admission, folders_, window, listeners_, resources_};
  // The built-in facilities are searched first, so an installed one with the same name would not
  // be reached.
  for (const auto& layer : builtin_) {
    if (layer->name() == facility) return layer->call(facility_call, operation, call.args, call.reply);
  }
  for (const auto& [kind, layer] : layers_) {
    if (layer->name() == facility) return layer->call(facility_call, operation, call.args, call.reply);
  }
  return false;
}

}  // namespace quorin::shell
