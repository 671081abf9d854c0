#include "main/shell/facilities.hpp"

#include <cstdint>
#include <limits>

#include "main/shell/opener.hpp"
#include "main/shell/page_scripts.hpp"

namespace quorin::shell {

namespace {

constexpr std::string_view kPrefix = "plugin:";

std::string member_script(std::string_view member, std::string_view body) {
  return "(() => { const api = window.__QUORIN__; if (!api) return; api." + std::string(member) +
         " = " + std::string(body) + "; })();\n";
}

// Argument errors use the same wording as the application's own commands.
Error invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return err("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
             "`: " + std::string(message));
}

// The member under key; absent when the key is missing or null. Errors when the call carried
// bytes instead of an arguments object.
Expected<const json::Value*> member(std::string_view command,
                                    const std::optional<json::Value>& args, std::string_view key) {
  if (!args) {
    return invalid_args(command, key,
                        "command " + std::string(command) + " expected a value for key " +
                            std::string(key) + " but the IPC call used a bytes payload");
  }
  const json::Value* value = args->find(key);
  return (value == nullptr || value->is_null()) ? nullptr : value;
}

Expected<std::string> required_text(std::string_view command,
                                    const std::optional<json::Value>& args, std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::move(value).take_error();
  if (*value == nullptr) {
    if (args->find(key) == nullptr) {
      return invalid_args(command, key,
                          "command " + std::string(command) + " missing required key " +
                              std::string(key));
    }
    return invalid_args(command, key, "invalid type: null, expected a string");
  }
  if (!(*value)->is_string()) return invalid_args(command, key, "expected a string");
  return (*value)->as_string();
}

// Opening with a named program is not offered: the page may only use the default handler.
Status refuse_with(std::string_view command, const std::optional<json::Value>& args) {
  auto with = member(command, args, "with");
  if (!with) return std::move(with).take_error();
  if (*with != nullptr) {
    return err("opening with a chosen program is not supported; the default handler is used");
  }
  return {};
}

class NamedFacility : public FacilityLayer {
 public:
  NamedFacility(Facility kind, std::string_view name) : kind_(kind), name_(name) {}
  [[nodiscard]] Facility kind() const override { return kind_; }
  [[nodiscard]] std::string_view name() const override { return name_; }

 private:
  Facility kind_;
  std::string_view name_;
};

class ProcessFacility final : public NamedFacility {
 public:
  ProcessFacility() : NamedFacility(Facility::ProcessControl, "process") {}

  [[nodiscard]] std::string page_script() const override {
    return member_script("process", R"JS({
    exit: (code = 0) => api.invoke("plugin:process|exit", { code }),
    relaunch: () => api.invoke("plugin:process|restart", {}),
  })JS");
  }

  bool call(AppHandle& app, std::string_view operation, const std::optional<json::Value>& args,
            Reply& reply) override {
    if (operation == "exit") {
      constexpr std::string_view command = "plugin:process|exit";
      auto code = member(command, args, "code");
      if (!code) {
        reply(std::move(code).take_error());
        return true;
      }
      std::int64_t status = 0;
      if (*code != nullptr) {
        auto number = (*code)->is_integer() ? (*code)->as_i64() : std::nullopt;
        if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
            *number > std::numeric_limits<std::int32_t>::max()) {
          reply(invalid_args(command, "code", "expected an i32 exit code"));
          return true;
        }
        status = *number;
      }
      reply(json::Value(nullptr));
      app.exit(static_cast<int>(status));
      return true;
    }
    if (operation == "restart") {
      reply(json::Value(nullptr));
      app.restart();
      return true;
    }
    return false;
  }
};

class OpenerFacility final : public NamedFacility {
 public:
  OpenerFacility() : NamedFacility(Facility::Opener, "opener") {}

  [[nodiscard]] std::string page_script() const override {
    return member_script("opener", R"JS({
    openUrl: (url, openWith) => api.invoke("plugin:opener|open_url", { url, with: openWith }),
    openPath: (path, openWith) => api.invoke("plugin:opener|open_path", { path, with: openWith }),
  })JS") + std::string(link_click_script());
  }

  bool call(AppHandle&, std::string_view operation, const std::optional<json::Value>& args,
            Reply& reply) override {
    if (operation == "open_url") {
      reply(open("plugin:opener|open_url", "url", args, /*is_url=*/true));
      return true;
    }
    if (operation == "open_path") {
      reply(open("plugin:opener|open_path", "path", args, /*is_url=*/false));
      return true;
    }
    return false;
  }

 private:
  static Expected<json::Value> open(std::string_view command, std::string_view key,
                                    const std::optional<json::Value>& args, bool is_url) {
    auto target = required_text(command, args, key);
    if (!target) return std::move(target).take_error();
    if (auto with = refuse_with(command, args); !with) return std::move(with).take_error();
    if (is_url) {
      if (auto valid = check_url(*target); !valid) return std::move(valid).take_error();
    } else if (target->empty()) {
      return err("the path to open is empty");
    }
    const std::string argument = is_url ? *target : path_argument(*target);
    if (auto started = open_with_system_handler(argument); !started) {
      return err("Failed to open " + *target + ": " + started.error());
    }
    return json::Value(nullptr);
  }
};

// Facilities whose operations later work provides: they claim their name and their member of
// the page's global object, and answer no operation yet.
class PendingFacility final : public NamedFacility {
 public:
  using NamedFacility::NamedFacility;
  [[nodiscard]] std::string page_script() const override {
    return member_script(name(), "{}");
  }
};

}  // namespace

std::string FacilityLayer::page_script() const { return {}; }

bool FacilityLayer::call(AppHandle&, std::string_view, const std::optional<json::Value>&, Reply&) {
  return false;
}

std::unique_ptr<FacilityLayer> make_facility(Facility facility) {
  switch (facility) {
    case Facility::Dialogs:
      return std::make_unique<PendingFacility>(facility, "dialog");
    case Facility::FileSystem:
      return std::make_unique<PendingFacility>(facility, "fs");
    case Facility::ProcessControl:
      return std::make_unique<ProcessFacility>();
    case Facility::Opener:
      return std::make_unique<OpenerFacility>();
    case Facility::Shell:
      return std::make_unique<PendingFacility>(facility, "shell");
    case Facility::Updater:
      return std::make_unique<PendingFacility>(facility, "updater");
  }
  return nullptr;
}

bool FacilityRegistry::install(Facility facility) {
  for (const auto& layer : layers_) {
    if (layer->kind() == facility) return false;
  }
  auto layer = make_facility(facility);
  if (!layer) return false;
  layers_.push_back(std::move(layer));
  return true;
}

std::vector<std::string_view> FacilityRegistry::installed() const {
  std::vector<std::string_view> names;
  names.reserve(layers_.size());
  for (const auto& layer : layers_) names.push_back(layer->name());
  return names;
}

std::string FacilityRegistry::page_scripts() const {
  std::string scripts;
  for (const auto& layer : layers_) scripts += layer->page_script();
  return scripts;
}

bool FacilityRegistry::dispatch(AppHandle& app, CommandCall& call) {
  std::string_view name = call.name;
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view facility = name.substr(0, bar);
  const std::string_view operation = name.substr(bar + 1);
  for (const auto& layer : layers_) {
    if (layer->name() == facility) return layer->call(app, operation, call.args, call.reply);
  }
  return false;
}

}  // namespace quorin::shell
