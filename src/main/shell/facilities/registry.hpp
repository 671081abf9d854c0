#pragma once
// The window shell's facilities: the six that start-up may install and the built-in ones, and
// the dispatch of the page's "plugin:..." calls to them.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "main/app/app_context.hpp"
#include "main/app/shell.hpp"
#include "main/shell/access_control.hpp"
#include "main/shell/facilities/facility.hpp"

namespace quorin::shell {

// The facilities: the six that start-up installs and the built-in ones that always come with
// the shell (app, event, resources, window).
class FacilityRegistry {
 public:
  FacilityRegistry();
  // False when the facility is already installed; it keeps its place.
  bool install(Facility facility);
  [[nodiscard]] std::vector<std::string_view> installed() const;
  // The global API scripts in the order given: "core" is the script before the facilities'
  // ones; a name that is not installed adds nothing.
  [[nodiscard]] std::string page_scripts(const std::vector<std::string>& order) const;

  // Takes every call named "plugin:...": refuses it with "Command NAME not allowed by ACL" unless
  // the access rules admit it for this window and page, else hands it to its facility. False,
  // without answering, for an application command and for an admitted name no facility knows.
  [[nodiscard]] bool dispatch(AppHandle& app, ShellHost* host, const AppContext& context,
                              std::string_view window, std::string_view page_url, CommandCall& call);

  [[nodiscard]] ListenerTable& listeners() { return listeners_; }
  [[nodiscard]] ResourceTable& resources() { return resources_; }
  // The folders behind the scope variables; tests point them elsewhere.
  void set_scope_folders(ScopeFolders folders) { folders_ = std::move(folders); }

 private:
  std::vector<std::unique_ptr<FacilityLayer>> builtin_;
  std::vector<std::pair<Facility, std::unique_ptr<FacilityLayer>>> layers_;
  ListenerTable listeners_;
  ResourceTable resources_;
  ScopeFolders folders_ = current_scope_folders();
};

// The one facility layer of each installable kind.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_facility(Facility facility);

}  // namespace quorin::shell
