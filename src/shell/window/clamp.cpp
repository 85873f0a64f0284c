/*
 * Converts physical sizes to logical pixels, finds the largest client area that fits beside the
 * frame and margin, and shrinks the window if either side exceeds it. The new sizes stay 0 when
 * nothing is clamped.
 */
#include "shell/window/clamp.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorix::shell {

ClampDecision compute_clamp(const ClampInput& in) {
  ClampDecision d;
  const double s = in.scale > 0 ? in.scale : 1;
  d.scale = s;
  d.work_width = in.work_width / s;
  d.work_height = in.work_height / s;
  d.inner_width = in.inner_width / s;
  d.inner_height = in.inner_height / s;
  d.deco_width = std::max(0.0, (in.outer_width - in.inner_width) / s);
  d.deco_height = std::max(0.0, (in.outer_height - in.inner_height) / s);
  // At scale 2, a work width of 2560 and a frame of 40 give 1280 - 20 - 8 = 1252, so a client
  // width of 1300 becomes 1252.
  d.limit_width = std::max(d.work_width - d.deco_width - kClampMargin, kClampFloorWidth);
  d.limit_height = std::max(d.work_height - d.deco_height - kClampMargin, kClampFloorHeight);
  d.clamp = d.inner_width > d.limit_width || d.inner_height > d.limit_height;
  if (d.clamp) {
    d.width = std::floor(std::min(d.inner_width, d.limit_width));
    d.height = std::floor(std::min(d.inner_height, d.limit_height));
    // The minimum may not exceed the new size, or it would undo the shrinking.
    d.min_width = std::min(d.width, kConfiguredMinWidth);
    d.min_height = std::min(d.height, kConfiguredMinHeight);
  }
  return d;
}

std::string shortest_number(double v) {
  // Below 1e15 the cast to an integer is exact.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

std::string clamp_log_text(const ClampDecision& d) {
  return fmt::format(
      "窗口超出工作区，整窗已钳制：客户区 {}x{} + 装饰 {}x{} ≤ 工作区 {}x{}（缩放 {:.2f}）",
      shortest_number(d.width), shortest_number(d.height), shortest_number(d.deco_width),
      shortest_number(d.deco_height), shortest_number(d.work_width), shortest_number(d.work_height),
      d.scale);
}

}  // namespace quorix::shell
