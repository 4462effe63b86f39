/*
 * Checks the text shown when the local state cannot be opened: three paragraphs joined by blank
 * lines, namely a fixed opening, the error exactly as given, and advice chosen by the error's
 * content. It also checks the rule that decides whether an automatic show of the window goes
 * ahead.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/presentation.h"
#include "shell/startup_failure.h"

namespace vorlix::shell {
namespace {

constexpr std::string_view kFirst = "Vórlix Fichiers ne peut pas ouvrir son état local. Vos fichiers n’ont pas été modifiés.";
constexpr std::string_view kRecovery =
    "Conservez les données locales et contactez l’assistance pour une récupération accompagnée. Ne supprimez pas la "
    "base ni les copies de fichiers pour forcer une reprise.";
constexpr std::string_view kDisk =
    "Vérifiez l’espace disque et les permissions, puis relancez l’application. Ne supprimez pas la base d’état.";

TEST(StartupFailure, AdviceFollowsTheRecoveryMarkerAnywhereCaseSensitive) {
  struct Case {
    std::string_view error;
    std::string_view advice;
  };
  // Only "RECOVERY_REQUIRED:" in capitals and followed by a colon selects the recovery advice,
  // wherever it appears in the error. Lowercase, a missing colon, any other error and an empty
  // error all get the disk advice.
  const Case cases[] = {
      {"RECOVERY_REQUIRED: La base locale ne peut pas être validée", kRecovery},
      {"fichier de base : RECOVERY_REQUIRED: journal", kRecovery},
      {"recovery_required: journal", kDisk},
      {"RECOVERY_REQUIRED journal", kDisk},
      {"Permission denied (os error 13)", kDisk},
      {"", kDisk},
  };
  for (const Case& c : cases) {
    // The streamed error names the failing case, since EXPECT_EQ inside a loop would not.
    EXPECT_EQ(startup_failure_message(c.error), fmt::format("{}\n\n{}\n\n{}", kFirst, c.error, c.advice)) << c.error;
  }
}

// Of the four combinations, only (false, true) refuses the show; a true first argument always lets
// it go ahead.
TEST(Presentation, AutomaticShowsRespectTheDismissal) {
  EXPECT_TRUE(show_goes_ahead(false, false));
  EXPECT_FALSE(show_goes_ahead(false, true));
  EXPECT_TRUE(show_goes_ahead(true, false));
  EXPECT_TRUE(show_goes_ahead(true, true));
}

}  // namespace
}  // namespace vorlix::shell
