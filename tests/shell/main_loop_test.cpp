// Work posted to the main loop runs there, in the order it was posted.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/window/main_loop.h"

namespace quorix::shell {
namespace {

// A worker's answer runs on the main thread, from its loop, even while that loop is between two
// rounds (here: not running at all), and answers keep their order.
TEST(MainLoop, PostedWorkRunsOnTheMainLoopInOrder) {
  const auto main_id = std::this_thread::get_id();
  std::vector<std::pair<int, std::thread::id>> ran;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i)
      post_to_main([&ran, i] { ran.emplace_back(i, std::this_thread::get_id()); });
  });
  worker.join();
  post_to_main([&ran] { ran.emplace_back(3, std::this_thread::get_id()); });
  EXPECT_TRUE(ran.empty()) << "nothing runs before the main loop takes it";
  while (ran.size() < 4) g_main_context_iteration(nullptr, TRUE);
  ASSERT_EQ(ran.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ran[i].first, i);
    EXPECT_EQ(ran[i].second, main_id);
  }
}

}  // namespace
}  // namespace quorix::shell
