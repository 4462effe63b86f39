# Writes OUTPUT, a C++ source defining vorlix::shell::kWindowIconRgba from the
# raw 32 × 32 RGBA pixels in INPUT (cmake -DINPUT=… -DOUTPUT=… -P embed_icon.cmake).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
if(NOT digits EQUAL 8192)
  message(FATAL_ERROR "${INPUT}: expected 4096 bytes of RGBA pixels")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated at build time from the logo; do not edit.
#include <cstdint>

namespace vorlix::shell {
extern const std::uint8_t kWindowIconRgba[4096];
const std::uint8_t kWindowIconRgba[4096] = {
  ${bytes}
};
}  // namespace vorlix::shell
")
