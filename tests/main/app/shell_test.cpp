/*
 * Feeds JSON messages to decode_call and compares the command name and arguments of the call it
 * returns. Each message must parse first, so a rejection comes from the shape of the envelope and
 * not from its syntax. Arguments are compared as serialized text.
 */
#include "main/app/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin {
namespace {

TEST(DecodeCall, ReadsTheEnvelopeBothShellsReceive) {
  struct Case {
    std::string message;
    std::optional<std::string> name;  // none: not a call
    std::optional<std::string> args;  // as JSON text; none: a raw byte payload
  };
  // Missing arguments become an empty object, while an explicit null stays null. Only the boolean
  // true in "bytes" marks a raw payload; the string "true" does not.
  const std::vector<Case> cases = {
      {R"({"cmd":"get_robots","args":{"page":1}})", "get_robots", R"({"page":1})"},
      {R"({"cmd":"get_robots"})", "get_robots", "{}"},
      {R"({"cmd":"get_robots","args":null})", "get_robots", "null"},
      {R"({"cmd":"get_robots","args":[1,"two"]})", "get_robots", R"([1,"two"])"},
      {R"({"cmd":"write_file","bytes":true,"args":{"path":"a"}})", "write_file", std::nullopt},
      {R"({"cmd":"write_file","bytes":false,"args":{"path":"a"}})", "write_file", R"({"path":"a"})"},
      {R"({"cmd":"write_file","bytes":"true"})", "write_file", "{}"},
      {R"({"cmd":"x","other":1})", "x", "{}"},
      {R"({"cmd":""})", "", "{}"},
      {R"({"cmd":7})", std::nullopt, std::nullopt},
      {R"({"args":{}})", std::nullopt, std::nullopt},
      {R"(["get_robots"])", std::nullopt, std::nullopt},
      {R"("get_robots")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto message = json::parse(c.message);
    ASSERT_TRUE(message.ok()) << c.message;
    const std::optional<CommandCall> call = decode_call(*message);
    // Asserted before the name is dereferenced, which a rejected message does not have.
    ASSERT_EQ(call.has_value(), c.name.has_value()) << c.message;
    if (!call) continue;
    EXPECT_EQ(call->name, *c.name) << c.message;
    EXPECT_EQ(call->args ? std::optional(json::to_string(*call->args)) : std::nullopt, c.args) << c.message;
    EXPECT_FALSE(call->reply) << c.message;
  }
}

}  // namespace
}  // namespace quorin
