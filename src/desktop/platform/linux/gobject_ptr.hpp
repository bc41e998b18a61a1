#pragma once

#include <glib-object.h>

#include <memory>

namespace pebblet::gtk {

// Owning handles for the GLib-side objects of the shell. Each holds exactly one reference (or the
// one allocation) and gives it back when it goes away.

template <auto Release>
struct CRelease {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Release(p);
  }
};

template <class T, auto Release>
using CPtr = std::unique_ptr<T, CRelease<Release>>;

template <class T>
using GObjectPtr = std::unique_ptr<T, CRelease<g_object_unref>>;

// Takes over a reference the caller already owns (a constructor's result, a "transfer full").
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference of our own; a floating reference (a fresh widget) is sunk into it.
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object != nullptr) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

using GCharPtr = CPtr<char, g_free>;
using GErrorPtr = CPtr<GError, g_error_free>;
using GBytesPtr = CPtr<GBytes, g_bytes_unref>;

}  // namespace pebblet::gtk
