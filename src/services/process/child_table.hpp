#pragma once
// A table of supervised children keyed by nickname, behind its own lock. The process tables of
// teleoperation, inference and the kiosk host are each one of these.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorin::process {

class Child;  // the child-process layer, child.hpp

struct ChildTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Child>, std::less<>> children;
};

}  // namespace quorin::process
