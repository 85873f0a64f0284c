// References to GLib and GObject things, each given back (unref, free) by its holder when the
// holder goes. A GRef<T> owns one reference to a T, or nothing:
//
//   auto file = GRef<GFile>::adopt(g_file_new_for_path(p));    // the reference `new` gave
//   auto view = GRef<WebKitWebView>::retain(borrowed_view);    // a reference of its own
//   GRef<GError> err;  g_file_load_contents(..., err.out());   // filled through a T**
//   g_unix_input_stream_new(fd.release(), TRUE);               // handed on: release()
//
// adopt() takes over a reference the caller owns (what a `_new` or a "transfer full" answer
// gives); retain() takes a new one to something borrowed. A floating reference (GVariant,
// GInitiallyUnowned) is sunk before it is adopted: adopt(g_variant_ref_sink(v)).
//
// Any type without a specialisation of GRefTraits below is taken for a GObject (g_object_unref,
// g_object_ref): GIO's and GTK's objects, WebKit's views, SoupMessage. The other GLib types have
// their own functions here; types of GTK, Pango or WebKit that are not GObjects are specialised
// in the shell (QUORIX_GREF_TRAITS, inside namespace quorix). Only GLib's own headers are
// included, so the headless core can use this wherever it includes GLib.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <cstddef>

namespace quorix {

// How a T's reference is given back (unref) and, where a T has references, a new one taken (ref).
template <class T>
struct GRefTraits {
  static void unref(T* p) { g_object_unref(p); }
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
};

// The two macros name a type and functions where no expression stands (a template argument, a
// parameter's type, a function called by its name), so their arguments cannot be put in
// parentheses. NOLINTBEGIN(bugprone-macro-parentheses)

// Types that are given back but have no second reference (a GError, a text): adopt() only.
#define QUORIX_GREF_FREE(Type, free_fn)        \
  template <>                                  \
  struct GRefTraits<Type> {                    \
    static void unref(Type* p) { free_fn(p); } \
  }
// Types with references of their own.
#define QUORIX_GREF_TRAITS(Type, unref_fn, ref_fn)  \
  template <>                                       \
  struct GRefTraits<Type> {                         \
    static void unref(Type* p) { unref_fn(p); }     \
    static Type* ref(Type* p) { return ref_fn(p); } \
  }

// NOLINTEND(bugprone-macro-parentheses)

QUORIX_GREF_TRAITS(GBytes, g_bytes_unref, g_bytes_ref);
QUORIX_GREF_TRAITS(GArray, g_array_unref, g_array_ref);
QUORIX_GREF_TRAITS(GByteArray, g_byte_array_unref, g_byte_array_ref);
QUORIX_GREF_TRAITS(GPtrArray, g_ptr_array_unref, g_ptr_array_ref);
QUORIX_GREF_TRAITS(GHashTable, g_hash_table_unref, g_hash_table_ref);
QUORIX_GREF_TRAITS(GVariant, g_variant_unref, g_variant_ref);
QUORIX_GREF_TRAITS(GMainContext, g_main_context_unref, g_main_context_ref);
QUORIX_GREF_TRAITS(GMainLoop, g_main_loop_unref, g_main_loop_ref);
QUORIX_GREF_TRAITS(GSource, g_source_unref, g_source_ref);
QUORIX_GREF_TRAITS(GUri, g_uri_unref, g_uri_ref);
QUORIX_GREF_TRAITS(GKeyFile, g_key_file_unref, g_key_file_ref);
QUORIX_GREF_TRAITS(GDateTime, g_date_time_unref, g_date_time_ref);
QUORIX_GREF_TRAITS(GRegex, g_regex_unref, g_regex_ref);
QUORIX_GREF_TRAITS(GMatchInfo, g_match_info_unref, g_match_info_ref);
QUORIX_GREF_FREE(GError, g_error_free);
QUORIX_GREF_FREE(GChecksum, g_checksum_free);
// A text GLib allocated (g_strdup, g_uri_to_string, …): GRef<char>, given back by g_free.
QUORIX_GREF_FREE(char, g_free);
// A NULL-ended array of such texts (g_strsplit, g_proxy_resolver_lookup): GRef<char*>.
QUORIX_GREF_FREE(char*, g_strfreev);

// Not GObjects, and no one function gives them back (their items have owners of their own):
// declared only, so that a GRef of one does not compile instead of calling g_object_unref.
template <>
struct GRefTraits<GList>;
template <>
struct GRefTraits<GSList>;
template <>
struct GRefTraits<GQueue>;
template <>
struct GRefTraits<GString>;

// Whether a T has references to take (retain).
template <class T>
concept GRefCounted = requires(T* p) {
  GRefTraits<T>::ref(p);
};

// One reference to a T, or nothing; given back when the holder goes.
template <class T>
class GRef {
 public:
  GRef() = default;
  GRef(std::nullptr_t) {}  // "no reference", as a null pointer reads
  // Takes over the reference `p` (which may be null) stands for.
  static GRef adopt(T* p) { return GRef(p); }
  // Takes a new reference to `p` (which may be null); the caller keeps its own.
  static GRef retain(T* p) requires GRefCounted<T> {
    return GRef(p ? GRefTraits<T>::ref(p) : nullptr);
  }

  GRef(GRef&& o) noexcept : p_(o.release()) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  GRef(const GRef&) = delete;  // a second reference is taken by retain(), where it shows
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Gives the reference away: the caller (or what it hands it to) gives it back.
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Gives back the reference held and takes over `p` instead.
  void reset(T* p = nullptr) {
    T* old = p_;
    p_ = p;
    if (old && old != p) GRefTraits<T>::unref(old);
  }
  // For a function that answers through a T** (a GError**, an out-parameter of "transfer full"):
  // gives back what is held and lends the holder's place.
  T** out() {
    reset();
    return &p_;
  }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// The same with the type read off the pointer: adopt_gref(g_file_new_for_path(p)).
template <class T>
GRef<T> adopt_gref(T* p) {
  return GRef<T>::adopt(p);
}
template <class T>
requires GRefCounted<T> GRef<T> retain_gref(T* p) { return GRef<T>::retain(p); }

}  // namespace quorix
