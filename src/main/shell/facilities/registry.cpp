/*
 * Owns the facility layers and routes the page's plugin calls to them. The constructor creates the
 * built-in layers, install() appends the chosen ones, and dispatch() asks the access rules first,
 * then splits the name and hands the call to the layer of that name. The listener and resource
 * tables live here and are lent to each call, so the layers share them.
 */
#include "main/shell/facilities/registry.hpp"

#include "main/shell/facilities/layers.hpp"
#include "main/shell/page_scripts.hpp"

namespace quorin::shell {

std::unique_ptr<FacilityLayer> make_facility(Facility facility) {
  switch (facility) {
    case Facility::Dialogs:
      return make_dialog_facility();
    case Facility::FileSystem:
      return make_fs_facility();
    case Facility::ProcessControl:
      return make_process_facility();
    case Facility::Opener:
      return make_opener_facility();
    case Facility::Shell:
      return make_shell_facility();
    case Facility::Updater:
      return make_updater_facility();
  }
  // Reached by a value outside the enumeration; install() turns the null into false.
  return nullptr;
}

FacilityRegistry::FacilityRegistry() {
  builtin_.push_back(make_app_facility());
  builtin_.push_back(make_event_facility());
  builtin_.push_back(make_resources_facility());
  builtin_.push_back(make_window_facility());
}

bool FacilityRegistry::install(Facility facility) {
  for (const auto& [kind, layer] : layers_) {
    if (kind == facility) return false;
  }
  auto layer = make_facility(facility);
  if (!layer) return false;
  layers_.emplace_back(facility, std::move(layer));
  return true;
}

std::vector<std::string_view> FacilityRegistry::installed() const {
  std::vector<std::string_view> names;
  names.reserve(layers_.size());
  for (const auto& [kind, layer] : layers_) names.push_back(layer->name());
  return names;
}

std::string FacilityRegistry::page_scripts(const std::vector<std::string>& order) const {
  std::string scripts;
  for (const auto& name : order) {
    if (name == "core") {
      scripts += bridge_script();
      continue;
    }
    // Only installed layers are searched, so naming a built-in one in the order adds nothing.
    for (const auto& [kind, layer] : layers_) {
      if (layer->name() == name) scripts += layer->page_script();
    }
  }
  return scripts;
}

bool FacilityRegistry::dispatch(AppHandle& app, ShellHost* host, const AppContext& context,
                                std::string_view window, std::string_view page_url, CommandCall& call) {
  std::string_view name = call.name;
  if (!name.starts_with(kFacilityPrefix)) return false;
  // The full name is judged before any lookup, so a refused call gets its answer here even when no
  // facility has that name.
  auto admission = admit(context.access, name, window, page_url);
  if (!admission) {
    call.reply(std::move(admission).take_error());
    return true;
  }
  name.remove_prefix(kFacilityPrefix.size());
  // "plugin:opener|open_url" has become "opener|open_url" and splits into "opener" and "open_url".
  const auto bar = name.find('|');
  const std::string_view facility = name.substr(0, bar);
  const std::string_view operation = name.substr(bar + 1);
  // Holds references, among them one to the local admission, so it is valid only until dispatch
  // returns. A handler that answers later must copy what it needs.
  FacilityCall facility_call{app, host, context, *admission, folders_, window, listeners_, resources_};
  for (const auto& layer : builtin_) {
    if (layer->name() == facility) return layer->call(facility_call, operation, call.args, call.reply);
  }
  for (const auto& [kind, layer] : layers_) {
    if (layer->name() == facility) return layer->call(facility_call, operation, call.args, call.reply);
  }
  return false;
}

}  // namespace quorin::shell
