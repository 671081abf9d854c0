/*
 * Runs short Python children and checks that the bytes of their two output pipes arrive complete
 * and apart. collect_output gathers each pipe into a string, while read_child_output passes the
 * pieces to callbacks that can end the reading by returning false. The exit status is asked for
 * after the reading, since a child blocked on a full pipe cannot exit.
 */
#include "services/process/child_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/process/child.hpp"
#include "services/process/process_test_support.hpp"

namespace quorin::process {
namespace {

using testing::start_python;

TEST(CollectOutput, GivesEachPipesBytesApartAndWhole) {
  struct Case {
    std::string code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"pass", "", ""},
      {R"(import sys; sys.stdout.buffer.write(b'raw \xff bytes\r\nno end'); sys.stderr.write('e'))",
       "raw \xff bytes\r\nno end", "e"},
      // More than a pipe holds on both at once: read one after the other, the child would stall.
      {"import sys\nfor _ in range(100): sys.stderr.write('e' * 3000); sys.stderr.flush(); "
       "sys.stdout.write('o' * 3000); sys.stdout.flush()",
       std::string(300000, 'o'), std::string(300000, 'e')},
  };
  for (const auto& c : cases) {
    auto child = start_python(c.code);
    ASSERT_TRUE(child);
    const CollectedOutput output = collect_output(child->take_stdout(), child->take_stderr());
    EXPECT_EQ(output.out, c.out) << c.code;
    EXPECT_EQ(output.err, c.err) << c.code;
    EXPECT_EQ(child->wait().code, 0);
  }
}

TEST(ReadChildOutput, TellsEachPipesEndAfterItsBytesAndStopsWhenAsked) {
  auto child = start_python("import sys; sys.stdout.write('a'); sys.stdout.close(); sys.stderr.write('b')");
  ASSERT_TRUE(child);
  std::vector<std::string> seen;
  auto name = [](OutputStream s) { return std::string(s == OutputStream::Stdout ? "out" : "err"); };
  OutputHandler handler;
  // The view is copied into a string because the bytes are kept beyond the call.
  handler.bytes = [&](OutputStream s, std::string_view bytes) {
    seen.push_back(name(s) + ":" + std::string(bytes));
    return true;
  };
  handler.ended = [&](OutputStream s) {
    seen.push_back(name(s) + " ended");
    return true;
  };
  read_child_output(child->take_stdout(), child->take_stderr(), handler);
  EXPECT_EQ(child->wait().code, 0);
  ASSERT_EQ(seen.size(), 4u);
  // Only the order within one pipe is fixed; the two pipes may deliver and end in either order.
  EXPECT_LT(std::find(seen.begin(), seen.end(), "out:a"), std::find(seen.begin(), seen.end(), "out ended"));
  EXPECT_LT(std::find(seen.begin(), seen.end(), "err:b"), std::find(seen.begin(), seen.end(), "err ended"));

  // A reader that has what it wants stops at once; the child then meets a closed pipe.
  auto endless = start_python("import sys\nwhile True: sys.stdout.write('x' * 4096); sys.stdout.flush()");
  ASSERT_TRUE(endless);
  int reads = 0;
  // Returns true for the first two pieces and false for the third, so exactly three reads are
  // counted.
  handler.bytes = [&](OutputStream, std::string_view) { return ++reads < 3; };
  // The callback for a pipe's end may be left empty.
  handler.ended = {};
  read_child_output(endless->take_stdout(), endless->take_stderr(), handler);
  EXPECT_EQ(reads, 3);
  EXPECT_NE(endless->wait().code, 0);  // BrokenPipeError
}

}  // namespace
}  // namespace quorin::process
