#include "app/window_commands.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace pebblet {
namespace {

constexpr double kMaxCoordinate = 100000;

Expected<double, std::string> read_coordinate(const Json& rect, const char* key, std::size_t i) {
  auto it = rect.find(key);
  const std::string where = "rectangle " + std::to_string(i) + " " + key;
  if (it == rect.end()) return Unexpected(where + " is missing");
  if (!it->is_number()) return Unexpected(where + " must be a number, got " + describe_json(*it));
  const double value = it->get<double>();
  if (!std::isfinite(value) || std::fabs(value) > kMaxCoordinate) {
    return Unexpected(where + " is out of range");
  }
  return value;
}

}  // namespace

Expected<std::vector<WindowRect>, std::string> ArgType<std::vector<WindowRect>>::read(
    const Json& v) {
  if (!v.is_array()) {
    return Unexpected("expected a list of rectangles, got " + describe_json(v));
  }
  if (v.size() > kMaxInputRects) {
    return Unexpected("at most " + std::to_string(kMaxInputRects) + " rectangles, got " +
                      std::to_string(v.size()));
  }
  std::vector<WindowRect> rects;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& r = v[i];
    if (!r.is_object()) {
      return Unexpected("rectangle " + std::to_string(i) + " must be {x, y, width, height}, got " +
                        describe_json(r));
    }
    std::array<double, 4> xywh{};
    const std::array<const char*, 4> keys{"x", "y", "width", "height"};
    for (std::size_t k = 0; k < keys.size(); ++k) {
      auto value = read_coordinate(r, keys[k], i);
      if (!value) return Unexpected(std::move(value).error());
      xywh[k] = *value;
    }
    if (xywh[2] < 0 || xywh[3] < 0) {
      return Unexpected("rectangle " + std::to_string(i) + " has a negative size");
    }
    // Widened to the pixels it touches: a press on a partly covered pixel still reaches it.
    const double left = std::floor(xywh[0]);
    const double top = std::floor(xywh[1]);
    const double right = std::ceil(xywh[0] + xywh[2]);
    const double bottom = std::ceil(xywh[1] + xywh[3]);
    if (right <= left || bottom <= top) continue;
    rects.push_back({static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                     static_cast<int>(bottom - top)});
  }
  if (rects.empty()) {
    return Unexpected(std::string(
        "the region must keep some part of the window; send null for the whole window"));
  }
  return rects;
}

Result<Null> set_always_on_top(WindowControl& window, bool on) {
  if (auto done = window.set_always_on_top(on); !done)
    return fail(QuilloError::plain(done.error()));
  return nullptr;
}

Result<Null> set_always_on_bottom(WindowControl& window, bool on) {
  if (auto done = window.set_always_on_bottom(on); !done) {
    return fail(QuilloError::plain(done.error()));
  }
  return nullptr;
}

Result<Null> set_input_region(WindowControl& window,
                              const std::optional<std::vector<WindowRect>>& rects) {
  if (auto done = window.set_input_region(rects); !done) {
    return fail(QuilloError::plain(done.error()));
  }
  return nullptr;
}

}  // namespace pebblet
