// The objects a page makes (images, menus and their items, trays), each
// under a numeric id, the rid, until the page closes it or the program ends.
// The application owns the table; the core modules share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace desk {

class Call;

using Rid = std::int64_t;

// An object that lives in the table. Its kind is the name a page knows it
// by ("Image", "Menu", "Check", "Tray", ...).
class Resource {
 public:
  virtual ~Resource() = default;
  virtual std::string_view kind() const = 0;
};

// "there is no resource with rid RID".
std::string no_resource_text(Rid rid);
// "resource RID is of kind KIND, not WANTED".
std::string wrong_kind_text(Rid rid, std::string_view kind, std::string_view wanted);

// Reads the rid under `key` of a call; false with `error` set.
bool decode_rid(const Call& call, std::string_view key, Rid& rid, std::string& error);

class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
  ~ResourceTable();

  // Keeps `resource` under a rid never handed out before (they start at 1).
  Rid add(std::shared_ptr<Resource> resource);

  // The object under `rid`, or null with `error` set.
  std::shared_ptr<Resource> find(Rid rid, std::string& error) const;

  // The object under `rid` when it is a T; null with `error` set when the
  // rid names nothing or an object of another kind (`wanted` names T in
  // that text).
  template <typename T>
  std::shared_ptr<T> get(Rid rid, std::string_view wanted, std::string& error) const {
    std::shared_ptr<Resource> found = find(rid, error);
    if (!found) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (!typed) error = wrong_kind_text(rid, found->kind(), wanted);
    return typed;
  }

  // The first object of type T for which `match` holds, with its rid.
  template <typename T, typename Match>
  std::shared_ptr<T> find_if(Match&& match, Rid* rid = nullptr) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, resource] : objects_) {
      auto typed = std::dynamic_pointer_cast<T>(resource);
      if (typed && match(*typed)) {
        if (rid) *rid = id;
        return typed;
      }
    }
    return nullptr;
  }

  // Drops the object under `rid`: false with `error` set when there is
  // none. Whoever else still holds it keeps it until they let go.
  bool close(Rid rid, std::string& error);

  // Drops every object, newest first.
  void clear();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<Rid, std::shared_ptr<Resource>> objects_;
  Rid next_ = 1;
};

}  // namespace desk
