// Fitting the main window into its monitor's work area at start-up: the arithmetic, kept apart
// from GDK so it can be checked on its own.
#pragma once

#include <string>

namespace quorix::shell {

// What the window system reports, in physical pixels, and the scale factor.
struct ClampInput {
  double work_width = 0;  // monitor work area
  double work_height = 0;
  double scale = 1;        // window's scale factor (the monitor's when the window's is unknown)
  double inner_width = 0;  // client area; 0 when the query failed
  double inner_height = 0;
  double outer_width = 0;  // with the frame
  double outer_height = 0;
};

// Logical pixels throughout.
struct ClampDecision {
  double work_width = 0, work_height = 0;
  double inner_width = 0, inner_height = 0;
  double deco_width = 0, deco_height = 0;
  double limit_width = 0, limit_height = 0;
  bool clamp = false;                    // the window is larger than the limit and must be shrunk
  double width = 0, height = 0;          // new inner size (whole pixels)
  double min_width = 0, min_height = 0;  // new minimum inner size
  double scale = 1;
};

inline constexpr double kClampMargin = 8;
inline constexpr double kClampFloorWidth = 600;
inline constexpr double kClampFloorHeight = 400;
inline constexpr double kConfiguredMinWidth = 1024;
inline constexpr double kConfiguredMinHeight = 700;

ClampDecision compute_clamp(const ClampInput& in);

// "窗口超出工作区，整窗已钳制：客户区 {}x{} + 装饰 {}x{} ≤ 工作区 {}x{}（缩放 {:.2}）"
std::string clamp_log_text(const ClampDecision& d);

// The shortest decimal text that reads back as the same number, whole numbers without a point.
std::string shortest_number(double v);

}  // namespace quorix::shell
