#include <memory>
#include <string>
#include <vector>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"
#include "main/shell/opener.hpp"
#include "main/shell/page_scripts.hpp"

namespace quorin::shell {

namespace {

// Opener: only the system's default handler, only what the scopes admit.

class OpenerFacility final : public TableFacility {
 public:
  OpenerFacility() : TableFacility("opener") {
    on("open_url", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      open(call, command, "url", args, /*is_url=*/true, reply);
    });
    on("open_path", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      open(call, command, "path", args, /*is_url=*/false, reply);
    });
  }

  [[nodiscard]] std::string page_script() const override {
    return member_script("opener", R"JS({
    openUrl: (url, openWith) => api.invoke("plugin:opener|open_url", { url, with: openWith }),
    openPath: (path, openWith) => api.invoke("plugin:opener|open_path", { path, with: openWith }),
  })JS") + std::string(link_click_script());
  }

 private:
  // Answers once the handler has ended: a handler that found nothing to open the target with
  // fails the call, so that the page can say so.
  static void open(FacilityCall& call, std::string_view command, std::string_view key,
                   const std::optional<json::Value>& args, bool is_url, const Reply& reply) {
    auto admitted = admitted_target(call, command, key, args, is_url);
    if (!admitted) {
      reply(std::move(admitted).take_error());
      return;
    }
    const std::string target = std::move(*admitted);
    const std::string argument = is_url ? target : path_argument(target);
    auto started = open_with_system_handler(argument, [reply, target](const Status& ended) {
      if (ended) {
        reply(json::Value(nullptr));
      } else {
        reply(err("Failed to open " + target + ": " + ended.error()));
      }
    });
    if (!started) reply(err("Failed to open " + target + ": " + started.error()));
  }

  // The target the call names, when its scopes admit it.
  static Expected<std::string> admitted_target(FacilityCall& call, std::string_view command,
                                               std::string_view key, const std::optional<json::Value>& args,
                                               bool is_url) {
    auto target = required_text(command, args, key);
    if (!target) return std::move(target).take_error();
    auto with = optional_text(command, args, "with");
    if (!with) return std::move(with).take_error();
    std::vector<const Scope*> scopes = call.admission.command_scopes;
    scopes.push_back(call.admission.global_scope);
    const bool admitted =
        is_url ? url_admitted(scopes, *target)
               : path_admitted(scopes, *target, call.folders, call.context.fs.require_literal_leading_dot);
    // A named program is never run: the page may only use the system's default handler.
    if (!admitted || with->has_value()) {
      std::string text =
          std::string(is_url ? "Not allowed to open url " : "Not allowed to open path ") + *target;
      if (with->has_value()) text += " with " + **with;
      return err(std::move(text));
    }
    if (is_url) {
      if (auto valid = check_url(*target); !valid) return std::move(valid).take_error();
    }
    return std::move(*target);
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_opener_facility() { return std::make_unique<OpenerFacility>(); }

}  // namespace quorin::shell
