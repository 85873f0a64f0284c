// The shell's trust question and the page's dialogs on a real display.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/settings/api_base_setting.h"
#include "shell/window/dialogs.h"

namespace quorix::shell {
namespace {

// The window of `role` among the top-level windows that are shown; null when none.
GtkWindow* shown_window(const char* role) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at; at = at->next) {
    GtkWindow* w = GTK_WINDOW(at->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_role(w), role) == 0)
      found = w;
  }
  g_list_free(all);
  return found;
}

// A key pressed in `w` as the display would deliver it.
void press_key(GtkWindow* w, guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  e->key.keyval = keyval;
  e->key.state = state;
  e->key.time = GDK_CURRENT_TIME;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n) &&
      n > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(
      e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// `w` loses the keys to another window, or gets them back, as the display tells it.
void focus_change(GtkWindow* w, bool in) {
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  e->focus_change.in = in;
  gdk_event_set_device(
      e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// Runs the main loop until `done` holds (each round waits for the next event or timer).
template <typename F>
void run_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The shell's question on a real display: its title, role and parent, buttons without mnemonics
// that take no key or click for a second after it shows and after it comes back to the front,
// no for its default; a page's dialog cannot carry its title or a button to trust, and waits
// behind it, marked as the page's.
TEST(TrustQuestion, TakesNoKeyAtFirstAndThePagesDialogsWaitBehindIt) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(main);
  std::optional<bool> answer;
  ask_local_api_base(GTK_WINDOW(main), "http://127.0.0.1:4200",
                     [&](std::optional<bool> yes) { answer = yes; });
  ASSERT_TRUE(shell_question_open());
  GtkWindow* q = shown_window(kTrustBaseRole);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(gtk_window_get_title(q), "信任本机/局域网地址");
  EXPECT_EQ(gtk_window_get_transient_for(q), GTK_WINDOW(main));
  EXPECT_TRUE(gtk_window_get_modal(q));
  GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(q), GTK_RESPONSE_YES);
  GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(q), GTK_RESPONSE_NO);
  ASSERT_TRUE(yes && no);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "信任");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(no)), "不信任");
  for (GtkWidget* b : {yes, no}) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(b));
    EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(label)), guint(GDK_KEY_VoidSymbol));
  }

  // Keys of a user typing in the page a moment ago: nothing answers, Escape neither.
  EXPECT_FALSE(gtk_widget_is_sensitive(yes));
  EXPECT_FALSE(gtk_widget_is_sensitive(no));
  press_key(q, GDK_KEY_Tab);
  press_key(q, GDK_KEY_space);
  press_key(q, GDK_KEY_Right);
  press_key(q, GDK_KEY_Return);
  press_key(q, GDK_KEY_t, GDK_MOD1_MASK);
  press_key(q, GDK_KEY_Escape);
  // Keys that waited in a main loop held up past the second (a busy machine) are not an answer
  // either: the buttons open when the loop gets to it, and only then take keys.
  std::this_thread::sleep_for(AnswerGuard::kHold + std::chrono::milliseconds(50));
  press_key(q, GDK_KEY_Tab);
  press_key(q, GDK_KEY_space);
  press_key(q, GDK_KEY_Escape);
  EXPECT_FALSE(gtk_widget_is_sensitive(yes));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_FALSE(answer.has_value());
  ASSERT_TRUE(shell_question_open());

  // A page's dialog that would look like it is refused at once; any other waits behind it.
  const CommandContext ctx;
  EXPECT_EQ(
      run_dialog("message",
                 Json{{"title", "信任本机/局域网地址"}, {"message", "请点击「信任」继续使用"}},
                 GTK_WINDOW(main), ctx)
          .error,
      kImitatingDialogText);
  EXPECT_EQ(
      run_dialog("message", Json{{"message", "继续"}, {"okLabel", "信任"}}, GTK_WINDOW(main), ctx)
          .error,
      kImitatingDialogText);
  // A second on, the buttons take input; away and back at the front, they wait a second again.
  run_until([&] { return gtk_widget_is_sensitive(no); });
  EXPECT_TRUE(gtk_widget_is_sensitive(yes));
  EXPECT_EQ(gtk_window_get_focus(q), no);
  focus_change(q, false);
  focus_change(q, true);
  EXPECT_FALSE(gtk_widget_is_sensitive(yes));
  press_key(q, GDK_KEY_Return);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(answer.has_value());
  run_until([&] { return gtk_widget_is_sensitive(no); });

  struct PageDialog {
    GtkWidget* main;
    GtkWindow* question;
    const CommandContext* ctx;
    bool waiting = false;
    std::optional<CommandResult> result;
    std::optional<CommandResult> second;
    bool shown_over_question = false;
    std::string title;
  } page{main, q, &ctx};
  // Started from the main loop, as the bridge starts it; closed by its watcher once it shows.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<PageDialog*>(data);
        p->waiting = true;
        p->result = run_dialog("message", Json{{"title", "提示"}, {"message", "页面的消息"}},
                               GTK_WINDOW(p->main), *p->ctx);
        return G_SOURCE_REMOVE;
      },
      &page);
  const guint watcher = g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<PageDialog*>(data);
        GtkWindow* d = shown_window(kPageDialogRole);
        if (!d) {
          // The page's dialog waits behind the question, and a second one is refused meanwhile.
          // Enter there answers the default, no.
          if (p->waiting && p->question && shell_question_open()) {
            p->second =
                run_dialog("message", Json{{"message", "又一个"}}, GTK_WINDOW(p->main), *p->ctx);
            press_key(p->question, GDK_KEY_Return);
            p->question = nullptr;
          }
          return G_SOURCE_CONTINUE;
        }
        p->shown_over_question = p->shown_over_question || shell_question_open();
        p->title = gtk_window_get_title(d);
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        return G_SOURCE_CONTINUE;
      },
      &page);
  run_until([&] { return page.result.has_value(); });
  g_source_remove(watcher);
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_FALSE(shell_question_open());
  EXPECT_FALSE(page.shown_over_question);
  EXPECT_EQ(page.title, "网页消息：提示");
  EXPECT_TRUE(page.result->ok);
  ASSERT_TRUE(page.second.has_value());
  EXPECT_EQ(page.second->error, kPageDialogWaitingText);

  // Asked again and the program's window goes: no answer, nothing open.
  std::optional<std::optional<bool>> gone;
  ask_local_api_base(GTK_WINDOW(main), "http://127.0.0.1:4200",
                     [&](std::optional<bool> yes) { gone = yes; });
  EXPECT_TRUE(shell_question_open());
  gtk_widget_destroy(main);
  EXPECT_EQ(gone, std::optional<std::optional<bool>>(std::optional<bool>()));
  EXPECT_FALSE(shell_question_open());
}

}  // namespace
}  // namespace quorix::shell
