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
      reply(open(call, command, "url", args, /*is_url=*/true));
    });
    on("open_path", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(open(call, command, "path", args, /*is_url=*/false));
    });
  }

  [[nodiscard]] std::string page_script() const override {
    return member_script("opener", R"JS({
    openUrl: (url, openWith) => api.invoke("plugin:opener|open_url", { url, with: openWith }),
    openPath: (path, openWith) => api.invoke("plugin:opener|open_path", { path, with: openWith }),
  })JS") + std::string(link_click_script());
  }

 private:
  static Expected<json::Value> open(FacilityCall& call, std::string_view command, std::string_view key,
                                    const std::optional<json::Value>& args, bool is_url) {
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
    const std::string argument = is_url ? *target : path_argument(*target);
    if (auto started = open_with_system_handler(argument); !started) {
      return err("Failed to open " + *target + ": " + started.error());
    }
    return json::Value(nullptr);
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_opener_facility() { return std::make_unique<OpenerFacility>(); }

}  // namespace quorin::shell
