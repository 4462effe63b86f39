// The storage used that the quota endpoint answers (and writes are checked
// against) is kept up to date write by write: after each kind of write it
// must equal a recount of the space's live files, also after a restart and
// for a database written before the figure was kept.
#include "support/temp_dir.h"
#include "test_env.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>

namespace vorlix::drive_service::testing {
namespace {

constexpr const char* kTenant = "atelier";

// The quota endpoint's figure against a recount, in both spaces.
void expect_used_is_recount(Env& env, const std::string& step) {
  // The empty tenant sends no tenant header and kTenant selects the organisation space; each space
  // is recounted from its own items.
  for (const std::string tenant : {"", kTenant}) {
    auto items = env.service->items({tenant, ""});
    ASSERT_TRUE(items) << items.error();
    std::uint64_t live = 0;
    // Only live files count: folders and anything with a trashed_at time add nothing.
    for (const Item& it : *items)
      if (!it.is_folder && !it.trashed_at) live += it.size;
    Json quota = body_json(env.get("/api/v1/drive/quota/", tenant));
    EXPECT_EQ(quota["used_bytes"], live) << "after: " << step << (tenant.empty() ? "" : " (organisation space)");
  }
}

httplib::Result upload(Env& env, Form form) {
  return env.client->Post("/api/v1/drive/upload/", env.auth(), form.finish(), form.content_type());
}

TEST(Drive, StorageUsedFollowsEveryWriteAndSurvivesARestart) {
  // The service keeps its data in a temporary folder, so the restart steps below can reopen the
  // same database.
  const test::TempDir tmp;
  const auto dir = tmp / "data";
  Options options;
  options.data_dir = dir;
  options.organisations = {{kTenant, "Atelier Nord", {"alice"}}};
  // Env is held by pointer so the restart steps can destroy it and build a new one on the same
  // options.
  auto env = std::make_unique<Env>(options);
  std::map<std::string, std::string> id;  // by name
  // Records an item's id under a short name; an ASSERT inside this lambda ends only the lambda, so
  // the step's recount still runs.
  auto made = [&](const std::string& name, const std::expected<Item, std::string>& item) {
    ASSERT_TRUE(item) << name << ": " << item.error();
    id[name] = item->id;
  };
  auto trash = [&](const char* kind, const std::string& name) {
    auto r = env->send("DELETE", std::string("/api/v1/drive/") + kind + "/" + id.at(name) + "/", nullptr);
    EXPECT_EQ(r->status, 204) << r->body;
  };
  const std::string big(3000, 'b');
  std::string d_updated_at;
  // Names neither create_only nor file_id, so it replaces d.bin by name, guarded by the updated_at
  // seen when d was created.
  auto replace_d = [&] {
    return upload(*env, Form().file("d.bin", "eleven byte").field("content_hash", sha256_hex("eleven byte"))
                            .field("expected_updated_at", d_updated_at));
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"files created at the root and in nested folders",
       [&] {
         made("a", env->service->create_file({}, std::nullopt, "a.bin", std::string(1000, 'a')));
         made("Docs", env->service->create_folder({}, std::nullopt, "Docs"));
         made("Sub", env->service->create_folder({}, id["Docs"], "Sub"));
         made("b", env->service->create_file({}, id["Docs"], "b.bin", std::string(300, 'b')));
         made("c", env->service->create_file({}, id["Sub"], "c.bin", std::string(50, 'c')));
         made("c2", env->service->create_file({}, id["Sub"], "c2.bin", std::string(70, 'c')));
       }},
      {"a simple upload of a new file",
       [&] {
         auto r = upload(*env, Form().file("d.bin", "seven b").field("content_hash", sha256_hex("seven b"))
                                   .field("create_only", "true"));
         ASSERT_EQ(r->status, 201) << r->body;
         id["d"] = body_json(r)["id"];
         d_updated_at = body_json(r)["updated_at"];
       }},
      {"a file replaced by smaller content", [&] { made("a", env->service->edit_file({}, id["a"], "small")); }},
      {"a file replaced by an upload naming it",
       [&] {
         auto r = upload(*env, Form().file("b.bin", big).field("content_hash", sha256_hex(big)).field("file_id", id["b"]));
         EXPECT_EQ(r->status, 200) << r->body;
       }},
      {"a file replaced by an upload of the same name",
       [&] {
         auto r = replace_d();
         EXPECT_EQ(r->status, 200) << r->body;
       }},
      {"refused writes (name taken, stale precondition, storage full)",
       [&] {
         // d_updated_at still holds the creation time, which the previous step's replace moved
         // past, so this is refused with 412.
         EXPECT_TRUE(is_error(replace_d(), 412));
         auto clash = upload(*env, Form().file("a.bin", "x").field("content_hash", sha256_hex("x"))
                                       .field("create_only", "true"));
         EXPECT_TRUE(is_error(clash, 409));
         auto used = body_json(env->get("/api/v1/drive/quota/"))["used_bytes"].get<std::uint64_t>();
         // The quota is set 5 bytes above what is used, so the 3000-byte upload must be refused
         // with 507; the quota is then lifted to 10 GiB (10 << 30 bytes) for the later steps.
         ASSERT_TRUE(env->service->set_quota({}, used + 5));
         auto full = upload(*env, Form().file("e.bin", big).field("content_hash", sha256_hex(big))
                                      .field("create_only", "true"));
         EXPECT_TRUE(is_error(full, 507));
         ASSERT_TRUE(env->service->set_quota({}, 10ull << 30));
       }},
      {"renames, moves and role changes",
       [&] {
         // These writes change no file's content, so the figure must still equal the recount.
         made("c", env->service->rename({}, id["c"], "c-renamed.bin"));
         made("c", env->service->move({}, id["c"], std::nullopt));
         made("a", env->service->set_role({}, id["a"], "reader"));
       }},
      {"a file trashed", [&] { trash("files", "d"); }},
      {"a file trashed inside a folder", [&] { trash("files", "c2"); }},
      {"a folder trashed with what it holds, one file already in the trash", [&] { trash("folders", "Docs"); }},
      {"a role changed on a trashed file", [&] { made("c2", env->service->set_role({}, id["c2"], "editor")); }},
      {"a file in the organisation space",
       [&] { made("o", env->service->create_file({kTenant, ""}, std::nullopt, "o.bin", std::string(400, 'o'))); }},
      {"the service restarted on its data folder",
       [&] {
         // The new service opens the same data folder, so the figure must come back equal to the
         // recount.
         env.reset();
         env = std::make_unique<Env>(options);
       }},
      {"a database written before the figure was kept",
       [&] {
         env.reset();
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((dir / "drive.db").c_str(), &db), SQLITE_OK);
         // Dropping the usage table leaves a database without the kept figure; the next start must
         // rebuild it from the items.
         EXPECT_EQ(sqlite3_exec(db, "DROP TABLE usage", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
         env = std::make_unique<Env>(options);
       }},
  };
  // Steps run in order and build on each other, and the recount is checked after every one of
  // them.
  for (const auto& step : steps) {
    step.run();
    expect_used_is_recount(*env, step.what);
  }
  env.reset();
}

}  // namespace
}  // namespace vorlix::drive_service::testing
