// SQ8 scalar quantization parameters: code = round((x - offset) / scale), x ~ code * scale + offset.
#pragma once

#include <cstdint>

namespace lorq {

struct ScalarParams {
  float scale = 1.0f;
  float offset = 0.0f;
  uint32_t dimensions = 0;
};

}  // namespace lorq
