// MD5 (RFC 1321) of a byte string, as 32 lower-case hex digits: the fingerprint under which the
// end-to-end suite pins its outputs.
#pragma once

#include <string>
#include <string_view>

namespace qvslim {

std::string md5_hex(std::string_view data);

}  // namespace qvslim
