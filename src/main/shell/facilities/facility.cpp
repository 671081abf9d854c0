/*
 * Keeps the two tables behind the numbers the page holds, listener ids and resource ids, each
 * under its own mutex. Ids count up from 1 and clear() leaves the counter alone, so a number from
 * before a clear does not come to mean a newer entry.
 */
#include "main/shell/facilities/facility.hpp"

namespace quorin::shell {

std::uint64_t ListenerTable::add(const std::string& event) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  listeners_[event].insert(id);
  return id;
}

void ListenerTable::remove(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  // has() only asks whether the key exists, so an event must lose its key along with its last
  // listener.
  if (it->second.empty()) listeners_.erase(it);
}

bool ListenerTable::has(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return listeners_.find(event) != listeners_.end();
}

void ListenerTable::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::uint64_t ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

// The caller gets its own share: the object outlives a close() that comes while it is in use.
std::shared_ptr<void> ResourceTable::get(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return resources_.erase(id) > 0;
}

void ResourceTable::clear() {
  std::lock_guard lock(mutex_);
  resources_.clear();
}

std::string FacilityLayer::page_script() const { return {}; }

}  // namespace quorin::shell
