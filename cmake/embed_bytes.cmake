# Writes OUTPUT, a C++ source defining the bytes of INPUT as
# vorlix::shell::${NAME} with their count ${NAME}Size; with SIZE given, INPUT
# must hold exactly that many bytes.
#   cmake -DINPUT=… -DOUTPUT=… -DNAME=… [-DSIZE=…] -P embed_bytes.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(DEFINED SIZE AND NOT size EQUAL SIZE)
  message(FATAL_ERROR "${INPUT}: expected ${SIZE} bytes, found ${size}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated at build time from ${INPUT}; do not edit.
#include <cstddef>
#include <cstdint>

namespace vorlix::shell {
extern const std::uint8_t ${NAME}[${size}];
extern const std::size_t ${NAME}Size;
const std::uint8_t ${NAME}[${size}] = {
  ${bytes}
};
const std::size_t ${NAME}Size = ${size};
}  // namespace vorlix::shell
")
