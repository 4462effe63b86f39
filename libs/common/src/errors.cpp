#include "vorlix/errors.h"

#include <locale.h>
#include <string.h>

#include <fmt/format.h>

namespace vorlix {
namespace {

// The "C" locale, created once: strerror_l then gives the English text even
// when the process runs under another locale.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string os_error_text(int errnum) {
  const locale_t loc = c_locale();
  const char* text = loc != static_cast<locale_t>(nullptr) ? strerror_l(errnum, loc) : nullptr;
  return fmt::format("{} (os error {})", text != nullptr ? text : "Unknown error", errnum);
}

}  // namespace vorlix
