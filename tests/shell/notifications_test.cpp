// The notification facility against python3-dbusmock's notification daemon
// (started by tests/support/desktop-session --notifications), and without it.
#include "shell/notifications.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlix::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Only the variable's presence matters: any value, even an empty one, counts as set. This makes
// exactly one of the two daemon tests below run and the other skip.
bool daemon_expected() { return std::getenv("VORLIX_EXPECT_NOTIFICATION_DAEMON") != nullptr; }

// (summary, body) of every Notify call the mock daemon received.
std::vector<std::pair<std::string, std::string>> notify_calls() {
  // Any failure along the way leaves this list empty, so the caller's comparison fails and shows
  // nothing received.
  std::vector<std::pair<std::string, std::string>> calls;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(bus, nullptr);
  if (bus == nullptr) return calls;
  // GetCalls on the mock daemon's object returns every call it has recorded, each as (timestamp,
  // method, arguments as variants). Passing the expected reply type makes GIO fail the call if the
  // reply has another shape. The timeout is 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                                G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  EXPECT_NE(reply, nullptr) << (error ? error->message : "");
  if (reply != nullptr) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tsav))", &iter);
    guint64 stamp = 0;
    const char* method = nullptr;
    GVariantIter* args = nullptr;
    // g_variant_iter_loop frees the previous round's values on each step, so `args` is not freed
    // here. The "&s" format borrows the method name instead of copying it.
    while (g_variant_iter_loop(iter, "(t&sav)", &stamp, &method, &args)) {
      // Recorded calls other than Notify are skipped.
      if (std::string(method) != "Notify") continue;
      std::vector<std::string> texts;
      GVariant* arg = nullptr;
      // Non-string arguments are dropped, so positions in `texts` count only the string arguments,
      // not the positions in the call.
      while (g_variant_iter_loop(args, "v", &arg))
        if (g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING)) texts.emplace_back(g_variant_get_string(arg, nullptr));
      // app_name, app_icon, summary, body are the call's strings, in order.
      if (texts.size() >= 4) calls.emplace_back(texts[2], texts[3]);
    }
    // The outer iterator comes from g_variant_get and must be freed by hand, unlike the ones the
    // loop manages.
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  // This clears an error left by either the bus or the call, and does nothing when none was set.
  g_clear_error(&error);
  g_object_unref(bus);
  return calls;
}

// The three notifications are sent in order, then compared with the daemon's log. This assumes the
// daemon has recorded no other Notify call before the test.
TEST(DesktopNotificationTest, ReachesTheDaemonWithExactTitleAndBody) {
  if (!daemon_expected()) GTEST_SKIP() << "runs inside desktop-session --notifications";
  // The expected body turns the apostrophe into &apos;, while the title keeps every character as
  // written.
  ASSERT_TRUE(show_desktop_notification("Vórlix Fichiers — stockage plein",
                                        "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.")
                  .has_value());
  // Markup characters in a title are sent untouched. The body's « » are not markup characters, so
  // they also pass unchanged.
  ASSERT_TRUE(show_desktop_notification("Titre <b>&", "Corps « x »").has_value());
  // The mock daemon renders body markup (its default capabilities): a name
  // from the service arrives escaped, the title as written.
  ASSERT_TRUE(show_desktop_notification("Synchronisation suspendue", "<a href=\"https://x.example\">Équipe</a>")
                  .has_value());
  // ElementsAre needs exactly these three calls in this order. An extra or reordered Notify fails
  // the test.
  EXPECT_THAT(notify_calls(),
              ElementsAre(Pair("Vórlix Fichiers — stockage plein",
                               "Stockage plein — libérez de l&apos;espace ou gérez votre stockage sur le web."),
                          Pair("Titre <b>&", "Corps « x »"),
                          Pair("Synchronisation suspendue",
                               "&lt;a href=&quot;https://x.example&quot;&gt;Équipe&lt;/a&gt;")));
}

// Each case gives the input `body`, `markup` (whether the daemon renders body markup) and `sent`
// (the exact text expected out).
struct BodyCase {
  std::string body;
  bool markup;
  std::string sent;
};

class NotificationBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(NotificationBodyTest, IsEscapedExactlyWhereTheDaemonRendersMarkup) {
  EXPECT_EQ(notification_body_text(GetParam().body, GetParam().markup), GetParam().sent);
}

// When markup is on, each of < > ' & is escaped, and an existing entity is escaped again: "&amp;"
// becomes "&amp;amp;". When markup is off, the text is unchanged. Accented letters and « » pass
// through in both cases, and an empty body stays empty.
INSTANTIATE_TEST_SUITE_P(
    Bodies, NotificationBodyTest,
    ::testing::Values(BodyCase{"Stockage plein — « Équipe »", true, "Stockage plein — « Équipe »"},
                      BodyCase{"<a href='https://x.example'>lien</a>", true,
                               "&lt;a href=&apos;https://x.example&apos;&gt;lien&lt;/a&gt;"},
                      BodyCase{"<b>gras</b> & <i>penché</i>", true, "&lt;b&gt;gras&lt;/b&gt; &amp; &lt;i&gt;penché&lt;/i&gt;"},
                      BodyCase{"&amp; déjà écrit", true, "&amp;amp; déjà écrit"},
                      BodyCase{"<a href='https://x.example'>lien</a> & co", false,
                               "<a href='https://x.example'>lien</a> & co"},
                      BodyCase{"", true, ""}));

// With no daemon on the bus, the call must report failure and carry a non-empty explanation, not
// succeed silently.
TEST(DesktopNotificationTest, WithoutDaemonFailsWithAText) {
  if (daemon_expected()) GTEST_SKIP() << "runs in a session without a notification daemon";
  auto shown = show_desktop_notification("titre", "corps");
  ASSERT_FALSE(shown.has_value());
  EXPECT_FALSE(shown.error().empty());
}

}  // namespace
}  // namespace vorlix::shell
