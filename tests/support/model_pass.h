// Runs the model of the stream pass (tests/model) in-process, as qvslim runs the code in src/.
#pragma once

#include <string>
#include <string_view>

namespace qvslim {

struct ModelResult {
  int status = -1;  // the pass's exit status
  std::string out;
};

// The model's output for `in` under `qvslim -f factor -b byte_stuff`: the factor text is read and
// clamped to 1 to 900 as the command line does, any non-zero byte_stuff means removal on.
ModelResult model_pass(std::string_view in, const std::string& factor, int byte_stuff);

}  // namespace qvslim
