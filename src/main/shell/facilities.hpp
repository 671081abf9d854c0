#pragma once
// The window shell's facilities: each installed one answers the page's "plugin:NAME|operation"
// calls and adds its member to the page's global object. Nothing here depends on the toolkit.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/handle/app_handle.hpp"
#include "main/app/shell.hpp"
#include "main/json/json.hpp"
#include "main/result.hpp"

namespace quorin::shell {

using Reply = std::function<void(Expected<json::Value>)>;

class FacilityLayer {
 public:
  virtual ~FacilityLayer() = default;
  [[nodiscard]] virtual Facility kind() const = 0;
  // The name in facility command names and on the page's global object ("opener").
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Runs in every page after the bridge script.
  [[nodiscard]] virtual std::string page_script() const;
  // False, without answering, when the operation is not one of this facility's.
  [[nodiscard]] virtual bool call(AppHandle& app, std::string_view operation,
                                  const std::optional<json::Value>& args, Reply& reply);
};

[[nodiscard]] std::unique_ptr<FacilityLayer> make_facility(Facility facility);

// The facilities in the order they were installed.
class FacilityRegistry {
 public:
  // False when the facility is already installed; it keeps its place.
  bool install(Facility facility);
  [[nodiscard]] std::vector<std::string_view> installed() const;
  // The page scripts of every installed facility, in installation order.
  [[nodiscard]] std::string page_scripts() const;
  // Takes a call named "plugin:NAME|operation" when the facility NAME is installed and knows the
  // operation; answers it and returns true. Every other call is left alone.
  [[nodiscard]] bool dispatch(AppHandle& app, CommandCall& call);

 private:
  std::vector<std::unique_ptr<FacilityLayer>> layers_;
};

}  // namespace quorin::shell
