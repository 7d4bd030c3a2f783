// Texts of many small numbers, written straight into the text: no value of
// them is built to make them.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// "0,0,...,0": `count` small numbers (at least one), no brackets.
inline std::string zeros_list(std::size_t count) {
  std::string out(2 * count - 1, '0');
  for (std::size_t i = 1; i < out.size(); i += 2) {
    out[i] = ',';
  }
  return out;
}

} // namespace testing_support
