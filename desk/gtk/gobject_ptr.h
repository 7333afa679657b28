// Ownership of toolkit references: every GObject the backend keeps is held
// by exactly one of these, so no code path ends with a bare unref.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace desk::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// Owns one reference to a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a constructor's result,
// a "transfer full" return).
template <typename T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Takes a new reference (sinking a floating one) for an object owned
// elsewhere.
template <typename T>
GObjectPtr<T> retain(T* object) {
  if (object) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

// A main-context source (signal watch, idle, timeout) removed when its
// holder goes.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~SourceId() { reset(); }
  void reset() {
    if (id_) g_source_remove(std::exchange(id_, 0));
  }
  // The source ended on its own (its callback returned G_SOURCE_REMOVE).
  void forget() { id_ = 0; }

 private:
  guint id_ = 0;
};

}  // namespace desk::gtk
