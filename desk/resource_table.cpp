/*
 * Keeps a page's objects in a mutex-guarded map from rid to shared pointer, hands out rising rids
 * from a counter, and turns lookups that find nothing into error texts. Removal moves the pointer
 * out under the lock and releases it after the lock is dropped, so a destructor that reaches back
 * into the table never runs while the mutex is held. The destructor empties the table through
 * clear() in the same way.
 */
#include "desk/resource_table.h"

#include <utility>

#include "desk/call.h"

namespace desk {

std::string no_resource_text(Rid rid) {
  return "there is no resource with rid " + std::to_string(rid);
}

std::string wrong_kind_text(Rid rid, std::string_view kind, std::string_view wanted) {
  return "resource " + std::to_string(rid) + " is of kind " + std::string(kind) + ", not " +
         std::string(wanted);
}

bool decode_rid(const Call& call, std::string_view key, Rid& rid, std::string& error) {
  return call.decode(key, rid, error);
}

ResourceTable::~ResourceTable() { clear(); }

Rid ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  // Post-increment: the first add returns 1 and leaves next_ at 2, and nothing lowers it, so a
  // closed rid is never handed out again.
  Rid rid = next_++;
  objects_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(Rid rid, std::string& error) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(rid);
  if (it == objects_.end()) {
    error = no_resource_text(rid);
    return nullptr;
  }
  return it->second;
}

bool ResourceTable::close(Rid rid, std::string& error) {
  std::shared_ptr<Resource> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(rid);
    if (it == objects_.end()) {
      error = no_resource_text(rid);
      return false;
    }
    dropped = std::move(it->second);
    objects_.erase(it);
  }
  // Freed outside the lock: a tray that goes unregisters itself, and a
  // menu may hold the last reference to items of its own.
  dropped.reset();
  return true;
}

void ResourceTable::clear() {
  std::map<Rid, std::shared_ptr<Resource>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(objects_);
  }
  while (!all.empty()) all.erase(std::prev(all.end()));
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

}  // namespace desk
