// The tray icon "main" as a desktop host sees it: a StatusNotifierItem on a
// private session bus (tests/support/desktop-session --display --tray), read
// through org.kde.StatusNotifierItem's properties and com.canonical.dbusmenu.
// GTK runs on the test's main thread; publications and bus reads run on a
// worker thread while the main thread serves the tray.
#include "shell/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/sync_service/status_publishing.h"
#include "app/tray/tray_icon.h"
#include "shell/app_context.h"
#include "shell/presentation.h"
#include "shell/tray_picture.h"
#include "support/fake_keychain.h"
#include "vorlix/store/store.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folder TMPDIR names for this process (see main): nothing may land there.
fs::path g_tmpdir;

fs::path fresh_folder(const std::string& name) {
  fs::path folder = fs::path(std::getenv("HOME")) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Runs `work` on a thread of its own while this (main) thread serves the
// GTK main loop, and returns once it has finished.
void off_main(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
    // A source, not a bare wake-up: it is seen even when the main thread
    // has not started polling yet.
    g_idle_add([](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  });
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

// Serves the main loop for `duration`.
void serve_main_loop(std::chrono::milliseconds duration) {
  off_main([duration] { std::this_thread::sleep_for(duration); });
}

struct MenuEntryView {
  gint32 id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// A reader of the item over its own bus connection. Worker thread only.
class TrayReader {
 public:
  TrayReader() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~TrayReader() { g_object_unref(bus_); }

  // Finds the item registered by `owner` (a unique bus name) with the
  // watcher, then its object by introspection; false after 10 s.
  bool find(const std::string& owner) {
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      for (const std::string& item : registered_items()) {
        if (item.substr(0, item.find('/')) == owner) {
          name_ = owner;
          path_ = find_item_object("/");
        }
      }
      if (path_.empty()) std::this_thread::sleep_for(100ms);
    }
    return !path_.empty();
  }

  std::string string_property(const char* name) {
    GVariant* value = property("org.kde.StatusNotifierItem", name);
    if (value == nullptr) return "";
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
  }

  std::vector<MenuEntryView> layout() {
    const std::string menu = string_property("Menu");
    GVariant* reply = call(menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuEntryView> entries;
    if (reply == nullptr) return entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntryView entry;
      GVariant* props = g_variant_get_child_value(child, 1);
      g_variant_get_child(child, 0, "i", &entry.id);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
      if (g_variant_lookup(props, "type", "&s", &text)) entry.separator = std::string(text) == "separator";
      gboolean visible = TRUE;
      if (!g_variant_lookup(props, "visible", "b", &visible) || visible) entries.push_back(entry);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  // Waits until the first entry reads `label`; the layout then.
  std::vector<MenuEntryView> layout_with_status(const std::string& label) {
    std::vector<MenuEntryView> entries;
    for (int i = 0; i < 50; ++i) {
      entries = layout();
      if (!entries.empty() && entries[0].label == label) break;
      std::this_thread::sleep_for(100ms);
    }
    return entries;
  }

  // Clicks the entry labelled `label` in the current layout.
  void click(const std::string& label) {
    for (const MenuEntryView& entry : layout()) {
      if (entry.label != label) continue;
      GVariant* reply = call(string_property("Menu"), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply != nullptr) g_variant_unref(reply);
      return;
    }
    ADD_FAILURE() << "no entry " << label;
  }

 private:
  std::vector<std::string> registered_items() {
    std::vector<std::string> items;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return items;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const gchar** strv = g_variant_get_strv(value, nullptr);
    for (const gchar** s = strv; s != nullptr && *s != nullptr; ++s) items.emplace_back(*s);
    g_free(strv);
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
  }

  std::string find_item_object(const std::string& path) {
    GVariant* reply = call(path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (reply == nullptr) return "";
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(reply);
    if (node == nullptr) return "";
    std::string found;
    if (g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem") != nullptr) found = path;
    for (GDBusNodeInfo** child = node->nodes; found.empty() && child != nullptr && *child != nullptr; ++child) {
      found = find_item_object((path == "/" ? "/" : path + "/") + (*child)->path);
    }
    g_dbus_node_info_unref(node);
    return found;
  }

  GVariant* property(const char* interface, const char* name) {
    GVariant* reply = call(path_, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, name_.empty() ? nullptr : name_.c_str(), path.c_str(),
                                                  interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << method << " on " << path << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  GDBusConnection* bus_ = nullptr;
  std::string name_;
  std::string path_;
};

// The process's shared session connection, kept for the process's life: GIO
// keeps it only while someone holds it, and the tray must find the same one.
std::string own_bus_name() {
  static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return g_dbus_connection_get_unique_name(bus);
}

// The pixels of a picture file, decoded like tray.png.
app::TrayImage decode_file(const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  app::TrayImage image;
  if (pixbuf == nullptr) return image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* rows = gdk_pixbuf_read_pixels(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* row = rows + static_cast<std::ptrdiff_t>(y) * stride;
    image.pixels.insert(image.pixels.end(), row, row + image.width * 4);
  }
  g_object_unref(pixbuf);
  return image;
}

// A program-like application handle: AppState on a real "state.db", the
// presentation flag, a hidden main window, the tray, and the events captured.
struct TrayFixture {
  TrayFixture() {
    // The program's session bus connection exists before its tray, as the
    // GtkApplication holds it.
    bus_name = own_bus_name();
    data = fresh_folder("data-" + std::to_string(++instances));
    auto store = store::open_store((data / "state.db").string());
    EXPECT_TRUE(store.has_value());
    state = app.manage(std::make_shared<app::AppState>(*store, data, std::make_shared<test::FakeKeychain>()));
    app.manage(std::make_shared<Presentation>());
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    app.add_window(std::string(kMainWindowLabel), window);
    app.set_event_sink([this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(mu);
      events.emplace_back(event, payload);
    });
  }

  std::vector<std::pair<std::string, std::string>> captured() {
    std::lock_guard lock(mu);
    return events;
  }

  static inline int instances = 0;
  std::string bus_name;
  fs::path data;
  ShellApp app{nullptr};
  std::shared_ptr<app::AppState> state;
  GtkWindow* window = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

std::vector<std::string> labels(const std::vector<MenuEntryView>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.separator ? "---" : e.label);
  return out;
}

std::vector<gint32> ids(const std::vector<MenuEntryView>& entries) {
  std::vector<gint32> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(TrayTest, StartUpItemThenOnePublicationPerState) {
  TrayFixture f;
  ASSERT_TRUE(create_tray(f.app, f.data).has_value());
  const app::TrayImage plain = decode_tray_png();
  const fs::path folder = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "app.vorlix.fichiers";

  off_main([&] {
    TrayReader reader;
    ASSERT_TRUE(reader.find(f.bus_name));
    EXPECT_EQ(reader.string_property("Title"), "Vórlix Fichiers");
    EXPECT_EQ(reader.string_property("IconName"), (folder / "tray-none.png").string());
    EXPECT_EQ(decode_file(reader.string_property("IconName")), plain);
    const auto start = reader.layout_with_status("Démarrage…");
    EXPECT_EQ(labels(start), (std::vector<std::string>{"Démarrage…", "---", "Ouvrir le dossier Vórlix Fichiers",
                                                       "Réglages…", "---", "Quitter Vórlix Fichiers"}));
    ASSERT_EQ(start.size(), 6u);
    EXPECT_FALSE(start[0].enabled);
    EXPECT_TRUE(start[2].enabled && start[3].enabled && start[5].enabled);

    struct Case {
      std::string state;
      std::optional<std::string> detail;
      std::optional<app::SyncStatusProgress> progress;
      std::string line;
      app::TrayBadge badge;
      std::string picture;
      bool enabled;
    };
    const Case cases[] = {
        {"syncing", std::nullopt, std::nullopt, "Synchronisation…", app::TrayBadge::Dot, "tray-dot.png", false},
        {"syncing", std::nullopt, app::SyncStatusProgress{3, 10, "a_b.txt"}, "Synchronisation 3/10",
         app::TrayBadge::Dot, "tray-dot.png", false},
        {"idle", std::nullopt, std::nullopt, "À jour", app::TrayBadge::None, "tray-none.png", false},
        {"paused", std::nullopt, std::nullopt, "En pause", app::TrayBadge::Pause, "tray-pause.png", false},
        {"error", "Atelier : Impossible_de_joindre", std::nullopt, "Erreur : Atelier : Impossible_de_joindre",
         app::TrayBadge::Alert, "tray-alert.png", true},
        {"signed_out", "Session expirée — reconnectez-vous.", std::nullopt, "Déconnecté — reconnexion requise",
         app::TrayBadge::Alert, "tray-alert.png", true},
        {"maintenance", std::nullopt, std::nullopt, "maintenance", app::TrayBadge::None, "tray-none.png", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      app::publish_sync_status(f.app, c.state, c.detail, c.progress, std::nullopt, false);
      // "_" reaches the host doubled: the labels carry no mnemonic.
      std::string shown;
      for (char ch : c.line) shown += ch == '_' ? std::string("__") : std::string(1, ch);
      const auto entries = reader.layout_with_status(shown);
      ASSERT_EQ(entries.size(), 6u);
      // The same entries, relabelled: an id read before a publication still names its entry.
      EXPECT_EQ(ids(entries), ids(start));
      EXPECT_EQ(entries[0].label, shown);
      EXPECT_EQ(entries[0].enabled, c.enabled);
      EXPECT_EQ(reader.string_property("Title"), "Vórlix Fichiers — " + c.line);
      EXPECT_EQ(reader.string_property("IconName"), (folder / c.picture).string());
      EXPECT_EQ(decode_file(reader.string_property("IconName")), app::tray_icon_image(plain, c.badge));

      auto stored = f.state->last_status.read([](const auto& s) { return s; });
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      EXPECT_EQ((*stored)->state, c.state);
      ASSERT_FALSE(f.captured().empty());
      EXPECT_EQ(f.captured().back().first, "sync-status");
      EXPECT_EQ(f.captured().back().second, app::serialize_sync_status(**stored));
    }
  });

  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& entry : fs::directory_iterator(folder)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(g_tmpdir));
}

TEST(TrayTest, SettingsAndStatusShowTheWindowTheUserClosed) {
  TrayFixture f;
  ASSERT_TRUE(create_tray(f.app, f.data).has_value());
  f.app.managed<Presentation>()->dismissed.store(true);
  for (const std::string label : {"Réglages…", "Erreur de synchronisation"}) {
    gtk_widget_hide(GTK_WIDGET(f.window));
    off_main([&] {
      TrayReader reader;
      ASSERT_TRUE(reader.find(f.bus_name));
      app::publish_sync_status(f.app, "error", std::nullopt, std::nullopt, std::nullopt, false);
      reader.layout_with_status("Erreur de synchronisation");
      reader.click(label);
    });
    for (int i = 0; i < 50 && !gtk_widget_get_visible(GTK_WIDGET(f.window)); ++i) serve_main_loop(50ms);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(f.window))) << label;
  }
  EXPECT_FALSE(presentation_state(f.app));
}

TEST(TrayTest, OtherMenuIdsDoNothing) {
  TrayFixture f;
  f.app.managed<Presentation>()->dismissed.store(true);
  // A quit started by mistake would set the cancel flag, then wait here
  // instead of ending the process.
  std::unique_lock iteration(f.state->sync_lock);
  for (const std::string_view id : {"", "Quit", "quit ", "ouvrir", "status-line", "about"}) {
    on_tray_menu_event(f.app, id);
  }
  serve_main_loop(300ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(f.window)));
  if (f.state->cancel_flag->load()) {
    ADD_FAILURE() << "an unknown id started quitting";
    std::_Exit(1);  // before the waiting quit could end the process with status 0
  }
}

TEST(TrayTest, WithoutTheTrayTheRecordIsStillStoredAndEmitted) {
  TrayFixture f;
  off_main([&] { app::publish_sync_status(f.app, "idle", std::nullopt, std::nullopt, std::nullopt, false); });
  auto stored = f.state->last_status.read([](const auto& s) { return s; });
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->state, "idle");
  ASSERT_EQ(f.captured().size(), 1u);
  EXPECT_EQ(f.captured()[0].second, app::serialize_sync_status(**stored));
}

TEST(TrayPictureTest, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
  const fs::path folder = fresh_folder("pictures");
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path target = fresh_folder("elsewhere") / "victim.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder / "tray-dot.png");

  const app::TrayImage dot = app::tray_icon_image(decode_tray_png(), app::TrayBadge::Dot);
  auto written = write_tray_picture(folder, app::TrayBadge::Dot, dot);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, folder / "tray-dot.png");
  EXPECT_FALSE(fs::is_symlink(*written));
  EXPECT_EQ(decode_file(*written), dot);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary left
}

TEST(TrayPictureTest, ARuntimeFolderThatIsALinkOrNotOursFallsBackToTheDataFolder) {
  const fs::path runtime = fresh_folder("runtime");
  const fs::path data = fresh_folder("data-fallback");
  const fs::path decoy = fresh_folder("decoy");
  fs::create_symlink(decoy, runtime / "app.vorlix.fichiers");
  auto folder = tray_picture_folder_in(runtime, data);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, data / "tray");
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(decoy));

  // An existing folder of ours with a wider mode is narrowed to 0700.
  fs::remove(runtime / "app.vorlix.fichiers");
  fs::create_directory(runtime / "app.vorlix.fichiers");
  fs::permissions(runtime / "app.vorlix.fichiers", fs::perms::all);
  folder = tray_picture_folder_in(runtime, data);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, runtime / "app.vorlix.fichiers");
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace vorlix::shell

// Runs in a process of its own inside the private desktop session: TMPDIR is
// pointed at an empty folder before anything starts, so that a picture
// written to the shared temporary folder would show.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  vorlix::shell::g_tmpdir = fs::path(std::getenv("HOME")) / "tmpdir";
  fs::create_directories(vorlix::shell::g_tmpdir);
  ::setenv("TMPDIR", vorlix::shell::g_tmpdir.c_str(), 1);
  // No accessibility bridge: it would start a registry on the private bus
  // that the tray does not need.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
