#include "accel/block_copy.h"

#include <cstring>

namespace qvslim {

CopyFn qv_memcpy = std::memcpy;

}  // namespace qvslim
