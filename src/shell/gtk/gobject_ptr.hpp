// RAII holders for the GLib, GObject and WebKit handles of the GTK backend.
// Nothing in src/shell/gtk/ calls an unref or free function by hand.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace shell::gtk {

// A strong reference to a GObject. adopt() takes over a reference the
// caller owns (a "transfer full" result); ref() adds one of its own.
template <class T> class GObjectPtr {
public:
  GObjectPtr() = default;
  ~GObjectPtr() { reset(); }
  GObjectPtr(const GObjectPtr &other) : p_(other.p_) {
    if (p_) {
      g_object_ref(p_);
    }
  }
  GObjectPtr(GObjectPtr &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  GObjectPtr &operator=(GObjectPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  static GObjectPtr adopt(T *p) {
    GObjectPtr out;
    out.p_ = p;
    return out;
  }
  static GObjectPtr ref(T *p) {
    GObjectPtr out;
    out.p_ = p;
    if (p) {
      g_object_ref(p);
    }
    return out;
  }
  // Takes a floating reference over (widgets before they are packed).
  static GObjectPtr ref_sink(T *p) {
    GObjectPtr out;
    out.p_ = p;
    if (p) {
      g_object_ref_sink(p);
    }
    return out;
  }

  void reset() {
    if (p_) {
      g_object_unref(std::exchange(p_, nullptr));
    }
  }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T *p_ = nullptr;
};

// Owners of plain GLib allocations and boxed types.
struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError *e) const { g_error_free(e); }
};
struct GVariantDeleter {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
struct GBytesDeleter {
  void operator()(GBytes *b) const { g_bytes_unref(b); }
};
struct GStrvDeleter {
  void operator()(gchar **v) const { g_strfreev(v); }
};

// Any other type with an unref function of its own:
// `using ReplyPtr = UnrefPtr<WebKitScriptMessageReply,
//                            webkit_script_message_reply_unref>;`
template <class T, auto Unref> struct UnrefDeleter {
  void operator()(T *p) const { Unref(p); }
};
template <class T, auto Unref>
using UnrefPtr = std::unique_ptr<T, UnrefDeleter<T, Unref>>;

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;

// Collects a GError out-parameter: `GErrorOut e; f(..., e.out());`.
class GErrorOut {
public:
  GError **out() { return &raw_; }
  ~GErrorOut() {
    if (raw_) {
      g_error_free(raw_);
    }
  }
  explicit operator bool() const { return raw_ != nullptr; }
  std::string message() const {
    return raw_ && raw_->message ? raw_->message : "unknown error";
  }

private:
  GError *raw_ = nullptr;
};

// A text owned by GLib as a std::string ("" for null).
inline std::string take_text(gchar *text) {
  GCharPtr owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

} // namespace shell::gtk
