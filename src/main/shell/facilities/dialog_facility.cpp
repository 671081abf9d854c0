/*
 * Lets a page open native message, confirm and ask dialogs through the window's host. The page
 * script turns each function call into a facility command, and the three handlers differ only in
 * the button set they pass to a shared routine. That routine checks the arguments first, so a bad
 * one is answered with an error and no dialog opens. Otherwise the answer comes from the host's
 * callback.
 */
#include <memory>
#include <string>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// Native dialogs

class DialogFacility final : public TableFacility {
 public:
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
    // Object.assign copies options over the message, so a message key inside options replaces the
    // first argument.
    return member_script("dialog", R"JS({
    message: (message, options = {}) => api.invoke("plugin:dialog|message", Object.assign({ message }, options)),
    ask: (message, options = {}) => api.invoke("plugin:dialog|ask", Object.assign({ message }, options)),
    confirm: (message, options = {}) => api.invoke("plugin:dialog|confirm", Object.assign({ message }, options)),
  })JS");
  }

 private:
  static void show(FacilityCall& call, std::string_view command, const std::optional<json::Value>& args,
                   DialogRequest::Buttons buttons, Reply& reply) {
    DialogRequest request;
    request.buttons = buttons;
    auto message = required_text(command, args, "message");
    if (!message) return reply(std::move(message).take_error());
    request.message = *message;
    const bool yes_no = buttons == DialogRequest::Buttons::YesNo;
    struct Text {
      std::string_view key;
      std::string* into;
    };
    // Yes/no dialogs reuse the ok and cancel fields: for "ask", a yesButtonLabel of "Save" lands
    // in ok_label, while an okButtonLabel is not read. An absent option leaves the request's
    // default in place.
    for (const Text& text : {Text{"title", &request.title}, Text{"kind", &request.kind},
                             Text{yes_no ? "yesButtonLabel" : "okButtonLabel", &request.ok_label},
                             Text{yes_no ? "noButtonLabel" : "cancelButtonLabel", &request.cancel_label}}) {
      auto value = optional_text(command, args, text.key);
      if (!value) return reply(std::move(value).take_error());
      if (*value) *text.into = **value;
    }
    // Checked after the loop, so the default kind has to pass too.
    if (request.kind != "info" && request.kind != "warning" && request.kind != "error") {
      return reply(invalid_args(command, "kind", "expected one of info, warning, error"));
    }
    if (call.host == nullptr) return reply(err("no window to show a dialog in"));
    // The callback owns a copy of reply, so it doesn't depend on the caller's reference staying
    // alive.
    call.host->show_dialog(std::move(request), [reply, buttons](bool accepted) {
      // A message has no choice to report, so it answers null whatever accepted holds.
      if (buttons == DialogRequest::Buttons::Ok) {
        reply(json::Value(nullptr));
      } else {
        reply(json::Value(accepted));
      }
    });
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_dialog_facility() { return std::make_unique<DialogFacility>(); }

}  // namespace quorin::shell
