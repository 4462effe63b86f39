// Texts that stand for standard-library errors, reproduced exactly.
#pragma once

#include <string>
#include <string_view>

namespace vorlix {

// "{English strerror text} (os error {n})", independent of the process locale
// ("No such file or directory (os error 2)"). Thread-safe.
std::string os_error_text(int errnum);

inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
inline constexpr std::string_view kEarlyEofText = "early eof";

}  // namespace vorlix
