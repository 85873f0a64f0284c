// The base holders: a descriptor or a GLib reference is given back exactly once, when its holder
// goes, unless it was handed on; a close's own error is read where it is asked for.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/glib_ref.h"
#include "base/unique_fd.h"

using quorix::GRef;
using quorix::HeldFd;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A plain GObject and whether it is still alive (cleared by GLib when it is finalized).
struct Tracked {
  GObject* obj = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  gpointer alive = obj;
  Tracked() { g_object_add_weak_pointer(obj, &alive); }
};

}  // namespace

TEST(HeldFd, ClosesOnceUnlessHandedOn) {
  auto pipe = quorix::open_pipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error;
  const int r = pipe->read.get(), w = pipe->write.get();
  EXPECT_TRUE(is_open(r) && is_open(w));
  EXPECT_NE(::fcntl(r, F_GETFD) & FD_CLOEXEC, 0);

  HeldFd moved = std::move(pipe->read);  // the moved-from holder owns nothing
  EXPECT_FALSE(pipe->read);
  EXPECT_EQ(moved.get(), r);
  EXPECT_EQ(moved.proc_path(), "/proc/self/fd/" + std::to_string(r));

  const int given = pipe->write.release();  // handed on: this holder closes nothing
  EXPECT_FALSE(pipe->write);
  { HeldFd last(given); }
  EXPECT_FALSE(is_open(w));

  moved.reset(::dup(0));  // the old one closed, the new one held
  EXPECT_FALSE(is_open(r));
  const int dup = moved.get();
  { HeldFd gone = std::move(moved); }
  EXPECT_FALSE(is_open(dup));
}

TEST(HeldFd, CheckedCloseSaysHowTheCloseWent) {
  auto pipe = quorix::open_pipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error;
  const int r = pipe->read.get();
  EXPECT_TRUE(pipe->read.close_checked());
  EXPECT_FALSE(pipe->read);
  EXPECT_FALSE(is_open(r));
  EXPECT_TRUE(HeldFd().close_checked());  // nothing held: nothing to fail
  // A number no descriptor has: the close fails, and the holder holds nothing afterwards.
  HeldFd bogus(1 << 20);
  auto closed = bogus.close_checked();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(closed.error.empty());
  EXPECT_FALSE(bogus);
}

TEST(GRef, AdoptedAndRetainedReferencesAreGivenBackOnce) {
  Tracked t;
  {
    auto adopted = GRef<GObject>::adopt(t.obj);  // the creation's reference
    {
      auto second = GRef<GObject>::retain(t.obj);
      EXPECT_EQ(t.obj->ref_count, 2u);
      GRef<GObject> third = std::move(second);
      EXPECT_FALSE(second);
      EXPECT_EQ(third.get(), t.obj);
      EXPECT_EQ(t.obj->ref_count, 2u);
    }
    EXPECT_EQ(t.obj->ref_count, 1u);
    EXPECT_NE(t.alive, nullptr);
  }
  EXPECT_EQ(t.alive, nullptr);

  Tracked kept;
  GObject* handed = quorix::adopt_gref(kept.obj).release();
  EXPECT_NE(kept.alive, nullptr);
  auto back = quorix::adopt_gref(handed);
  back.reset();
  EXPECT_EQ(kept.alive, nullptr);
}

TEST(GRef, ErrorsTextsAndBoxedTypes) {
  GRef<GError> err;
  g_set_error_literal(err.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "missing");
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->message, "missing");
  g_set_error_literal(err.out(), G_FILE_ERROR, G_FILE_ERROR_EXIST, "there");  // old one freed
  EXPECT_STREQ(err->message, "there");

  auto text = quorix::adopt_gref(g_strdup_printf("%d frames", 12));
  EXPECT_STREQ(text.get(), "12 frames");
  auto parts = quorix::adopt_gref(g_strsplit("a,b,c", ",", -1));
  EXPECT_EQ(g_strv_length(parts.get()), 3u);

  auto bytes = GRef<GBytes>::adopt(g_bytes_new("abc", 3));
  {
    auto shared = GRef<GBytes>::retain(bytes.get());
    EXPECT_EQ(shared.get(), bytes.get());
  }
  gsize size = 0;
  EXPECT_EQ(std::string(static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)), 3), "abc");

  auto context = GRef<GMainContext>::adopt(g_main_context_new());
  auto loop = GRef<GMainLoop>::adopt(g_main_loop_new(context.get(), FALSE));
  EXPECT_EQ(g_main_loop_get_context(loop.get()), context.get());
}
