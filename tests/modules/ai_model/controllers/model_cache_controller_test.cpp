// The model-cache folder as the page receives it, through the dispatcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/app/test_app.hpp"

namespace quorin {
namespace {

using testing_support::TestApp;

// Asks for the cache path with HOME set and again with it unset, expecting the folder below HOME
// and then an error text.
TEST(ModelCachePath, AnswersTheAiModelsFolderOfTheCacheOrTheHomeError) {
  TestApp app;
  const std::string home = std::getenv("HOME");
  auto answer = app.invoke("get_ai_model_cache_path", json::Value(json::Object{}));
  ASSERT_TRUE(answer.handled && answer.result);
  ASSERT_TRUE(answer.result->ok()) << answer.result->error();
  EXPECT_EQ(answer.result->value(), json::Value(home + "/.cache/huggingface/lerobot/ai_models"));

  unsetenv("HOME");
  auto homeless = app.invoke("get_ai_model_cache_path", json::Value(json::Object{}));
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in this process without HOME.
  setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(homeless.handled && homeless.result);
  ASSERT_FALSE(homeless.result->ok());
  EXPECT_EQ(homeless.result->error(), "Could not determine home directory");
}

}  // namespace
}  // namespace quorin
