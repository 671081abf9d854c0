#pragma once
// The page's answer to one call: the call's user message, which the answer replies to. Toolkit
// objects may only be touched on the main thread, so a slot dropped elsewhere hands the message
// back to the main loop.

#include <webkit2/webkit2.h>

#include <atomic>
#include <string>
#include <thread>

namespace quorin::shell {

class ReplySlot {
 public:
  // Made on the main thread `main_thread`, when the call arrives.
  ReplySlot(std::thread::id main_thread, WebKitUserMessage* call);
  ~ReplySlot();
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // True for the first answer only: a call is answered once.
  [[nodiscard]] bool take_answer() { return !answered_.exchange(true); }
  // Hands the answer's text to the page; on the main thread.
  void send(const std::string& text) const;

 private:
  std::thread::id main_thread_;
  WebKitUserMessage* call_ = nullptr;
  std::atomic<bool> answered_{false};
};

}  // namespace quorin::shell
