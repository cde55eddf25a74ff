/*
 * Ties GLib resources to unique_ptr deleters so each is released once. GObjectPtr gives up one
 * object reference, GCharPtr frees g_malloc'd text and GErrorPtr frees an error. take_ref adopts a
 * reference already owned, and add_ref takes a new one.
 */
#pragma once

// Ownership of GLib references for the shell's own code.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace korvelant::desktop::detail {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object != nullptr) g_object_unref(object);
    }
};
// One reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// For a reference the caller already owns, such as the result of a *_new call; no count is added.
template <class T>
GObjectPtr<T> take_ref(T* object) noexcept {
    return GObjectPtr<T>{object};
}
// For a borrowed object: adds a reference so the later release balances it; null stays null.
template <class T>
GObjectPtr<T> add_ref(T* object) noexcept {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr<T>{object};
}

struct GFreeDeleter {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorFree {
    void operator()(GError* error) const noexcept {
        if (error != nullptr) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Gives the error's message, or "unknown error" when there is no error.
inline std::string error_text(const GError* error) { return error != nullptr ? error->message : "unknown error"; }

}  // namespace korvelant::desktop::detail
