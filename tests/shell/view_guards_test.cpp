// The web view's right-click menu and its reload keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/window/view_guards.h"

namespace quorix::shell {
namespace {

// Pins which items the right-click menu offers and which key presses count as a reload. The menu
// is flattened to its labels, with a dash for an item that has none, so one comparison covers both
// content and order.
TEST(ViewInput, TheMenuHoldsOnlyOurEditingItemsAndF5OrCtrlRReload) {
  const auto labels = [](bool editable, bool selection) {
    std::vector<std::string> out;
    for (const auto& item : view_menu(editable, selection))
      out.push_back(item.label ? item.label : "—");
    return out;
  };
  EXPECT_EQ(labels(true, false), (std::vector<std::string>{"剪切", "复制", "粘贴", "—", "全选"}));
  EXPECT_EQ(labels(true, true), labels(true, false));
  EXPECT_EQ(labels(false, true), std::vector<std::string>{"复制"});
  EXPECT_EQ(labels(false, false), std::vector<std::string>{});
  // Num Lock and Caps Lock are looked past, the latter also turning the keyval into R; Shift added
  // to Ctrl+R, or Ctrl added to F5, makes it no reload.
  struct Key {
    guint keyval;
    guint state;
    bool reloads;
  } keys[] = {
      {GDK_KEY_F5, 0, true},
      {GDK_KEY_F5, GDK_MOD2_MASK, true},  // Num Lock on
      {GDK_KEY_r, GDK_CONTROL_MASK, true},
      {GDK_KEY_R, GDK_CONTROL_MASK | GDK_LOCK_MASK, true},
      {GDK_KEY_r, 0, false},
      {GDK_KEY_r, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
      {GDK_KEY_F5, GDK_CONTROL_MASK, false},
      {GDK_KEY_r, GDK_MOD1_MASK, false},
  };
  for (const auto& k : keys)
    EXPECT_EQ(is_reload_key(k.keyval, k.state), k.reloads) << k.keyval << " " << k.state;
}

}  // namespace
}  // namespace quorix::shell
