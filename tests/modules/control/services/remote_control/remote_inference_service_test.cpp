// The argument list of remote inference.

#include "modules/control/services/remote_control/remote_inference_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorin {
namespace {

using remote_control::build_inference_args;

// Compares the whole list from build_inference_args with a fixed head of seven elements and a tail
// given by each case, so a missing, extra or misplaced element fails the test. Every case starts
// from the same config, applies its change and names the tail that must follow.
TEST(InferenceArgs, OptionalElementsAppearOnlyWhenGiven) {
  const RemoteInferenceConfig sent{"arm1",       "192.0.2.10", "models/act_fold", "Fold the shorts", 30,
                                   std::nullopt, true,         std::nullopt,      std::nullopt,      false};
  const std::vector<std::string> head{"python",
                                      "src/lerobot/control/kestrova/kestrova/inference.py",
                                      "--id=arm1",
                                      "--remote_ip=192.0.2.10",
                                      "--model_path=models/act_fold",
                                      "--single_task=Fold the shorts",
                                      "--fps=30"};
  struct Case {
    std::function<void(RemoteInferenceConfig&)> change;
    std::vector<std::string> tail;
  };
  // The episode times pin the number format: 60.0 loses its fraction, 12.5 keeps it, and 1e21 is
  // written out in digits without an exponent.
  const Case cases[] = {
      {[](auto&) {}, {"--display_data=true"}},
      {[](auto& c) { c.episode_time_s = 60.0; }, {"--episode_time_s=60", "--display_data=true"}},
      {[](auto& c) { c.episode_time_s = 12.5; }, {"--episode_time_s=12.5", "--display_data=true"}},
      {[](auto& c) { c.episode_time_s = 1e21; },
       {"--episode_time_s=1000000000000000000000", "--display_data=true"}},
      {[](auto& c) {
         c.display_ip = "";
         c.display_port = 9090;
       },
       {"--display_data=true", "--display_port=9090"}},
      {[](auto& c) {
         // Port 0 counts as given and gets its element; only an unset port is left out.
         c.display_ip = "192.0.2.20";
         c.display_port = 0;
       },
       {"--display_data=true", "--display_ip=192.0.2.20", "--display_port=0"}},
      {[](auto& c) {
         // The two flags behave differently: display_data is written as true or false, while
         // display_compressed_images adds no element when it is false, as the first case shows.
         c.display_data = false;
         c.display_compressed_images = true;
       },
       {"--display_data=false", "--display_compressed_images=true"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    RemoteInferenceConfig config = sent;
    c.change(config);
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(build_inference_args(config), expected);
  }
}

}  // namespace
}  // namespace quorin
