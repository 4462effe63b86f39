/*
 * Drives the drive service's HTTP API through the Env test harness, which sends requests. Results
 * are checked both in the replies and through env.service, which reads and changes items directly.
 * The tests cover renaming, moving and trashing folders and files, and the conflicts and bad
 * parents the tree refuses. They also cover reader items refusing writes, the tenant header
 * choosing an organisation space, the top-level listing, quota reporting with the full-space
 * refusal, and the error answers to malformed requests.
 */
#include "test_env.h"

namespace vorlix::drive_service::testing {
namespace {

// Item paths end in a slash, with an optional action such as move/ after the id; the router
// answers 404 to a path without the trailing slash.
std::string folder_path(const std::string& id, const char* tail = "") {
  return "/api/v1/drive/folders/" + id + "/" + tail;
}
std::string file_path(const std::string& id, const char* tail = "") {
  return "/api/v1/drive/files/" + id + "/" + tail;
}

TEST(Drive, FolderAndFileOperationsChangeNamesParentsAndTimes) {
  Env env;
  // A folder made with no parent sits at the top level, with a null parent_id and the owner role.
  Json docs = env.create_folder("Docs");
  EXPECT_EQ(docs["type"], "folder");
  EXPECT_TRUE(docs["parent_id"].is_null());
  EXPECT_EQ(docs["role"], "owner");
  Json sub = env.create_folder("Sub", docs["id"]);
  EXPECT_EQ(sub["parent_id"], docs["id"]);
  auto file = env.service->create_file({}, docs["id"].get<std::string>(), "a.txt", "hello");
  ASSERT_TRUE(file) << file.error();

  auto renamed = env.send("PATCH", folder_path(sub["id"]), {{"name", "Renamed"}});
  ASSERT_EQ(renamed->status, 200) << renamed->body;
  EXPECT_EQ(body_json(renamed)["name"], "Renamed");
  // The timestamps are compared as strings, so this holds only while they sort in text order.
  EXPECT_GT(body_json(renamed)["updated_at"].get<std::string>(), sub["updated_at"].get<std::string>());

  // A file move names its destination under folder, while the folder move below uses parent.
  auto moved = env.send("PATCH", file_path(file->id, "move/"), {{"folder", sub["id"]}});
  ASSERT_EQ(moved->status, 200) << moved->body;
  EXPECT_EQ(body_json(moved)["parent_id"], sub["id"]);
  EXPECT_EQ(env.send("PATCH", file_path(file->id), {{"name", "b.txt"}})->status, 200);
  // find resolves a slash-separated name path from the top, so this one lookup confirms the folder
  // rename, the file move and the file rename together.
  EXPECT_EQ(env.service->find({}, "Docs/Renamed/b.txt")->id, file->id);

  auto to_root = env.send("PATCH", folder_path(sub["id"], "move/"), {{"parent", nullptr}});
  ASSERT_EQ(to_root->status, 200);
  EXPECT_TRUE(body_json(to_root)["parent_id"].is_null());

  // Trashing a folder trashes what it holds.
  EXPECT_EQ(env.send("DELETE", folder_path(sub["id"]), nullptr)->status, 204);
  // Trashing keeps the item readable to the service, with trashed_at set, while the API then
  // answers 404 for both the file and its folder.
  EXPECT_TRUE(env.service->item({}, file->id)->trashed_at.has_value());
  EXPECT_TRUE(is_error(env.send("DELETE", file_path(file->id), nullptr), 404));
  EXPECT_TRUE(is_error(env.send("PATCH", folder_path(sub["id"]), {{"name", "x"}}), 404));
}

TEST(Drive, RefusesWritesThatWouldBreakTheTree) {
  Env env;
  Json a = env.create_folder("A");
  Json b = env.create_folder("B", a["id"]);
  env.create_folder("C");
  auto file = env.service->create_file({}, std::nullopt, "f.txt", "x");
  struct Case {
    const char* why;
    const char* method;
    std::string path;
    Json body;
    int status;
  };
  // Clashes with the tree get 409 and a parent that does not exist gets 404. A parent that is a
  // file, or an empty name, gets 400, and a file id on a folder path is not found.
  std::vector<Case> cases = {
      {"same name in one folder", "POST", "/api/v1/drive/folders/", {{"name", "C"}, {"parent", nullptr}}, 409},
      {"rename onto a sibling", "PATCH", folder_path(a["id"]), {{"name", "C"}}, 409},
      {"folder into its own child", "PATCH", folder_path(a["id"], "move/"), {{"parent", b["id"]}}, 409},
      {"folder into itself", "PATCH", folder_path(a["id"], "move/"), {{"parent", a["id"]}}, 409},
      {"unknown parent", "POST", "/api/v1/drive/folders/",
       {{"name", "N"}, {"parent", "00000000-0000-4000-8000-000000000000"}}, 404},
      {"file as parent", "POST", "/api/v1/drive/folders/", {{"name", "N"}, {"parent", file->id}}, 400},
      {"file id on the folder path", "PATCH", folder_path(file->id), {{"name", "g"}}, 404},
      {"empty name", "PATCH", folder_path(a["id"]), {{"name", ""}}, 400},
  };
  // The case-only variant c created afterwards gets 201, so the name clash checked above is
  // case-sensitive.
  for (const auto& c : cases) EXPECT_TRUE(is_error(env.send(c.method, c.path, c.body), c.status)) << c.why;
  // Names differing only in case are distinct items.
  EXPECT_EQ(env.send("POST", "/api/v1/drive/folders/", {{"name", "c"}, {"parent", nullptr}})->status, 201);
}

TEST(Drive, ReaderItemsRefuseEveryWrite) {
  Env env;
  Json shared = env.create_folder("Shared");
  std::string id = shared["id"];
  auto file = env.service->create_file({}, id, "r.txt", "read me");
  // With the folder and its file both at the reader role, every write below must get 403.
  ASSERT_TRUE(env.service->set_role({}, id, "reader"));
  ASSERT_TRUE(env.service->set_role({}, file->id, "reader"));
  Form form;
  // A create_only upload into the reader folder; content_hash is the SHA-256 hex of the content.
  form.file("new.txt", "x").field("content_hash", sha256_hex("x")).field("create_only", "true").field("folder", id);
  std::vector<std::pair<const char*, httplib::Result>> replies;
  replies.emplace_back("rename", env.send("PATCH", folder_path(id), {{"name", "S2"}}));
  replies.emplace_back("move", env.send("PATCH", file_path(file->id, "move/"), {{"folder", nullptr}}));
  replies.emplace_back("trash", env.send("DELETE", file_path(file->id), nullptr));
  replies.emplace_back("create inside", env.send("POST", "/api/v1/drive/folders/", {{"name", "n"}, {"parent", id}}));
  replies.emplace_back("upload inside",
                       env.client->Post("/api/v1/drive/upload/", env.auth(), form.finish(), form.content_type()));
  for (auto& [what, r] : replies) EXPECT_TRUE(is_error(r, 403)) << what;
  // Another client with rights still changes the item; the reader sees it.
  EXPECT_TRUE(env.service->rename({}, file->id, "r2.txt"));
  EXPECT_EQ(env.service->item({}, file->id)->role, "reader");
}

TEST(Drive, TenantHeaderSelectsAnOrganisationSpace) {
  Options options;
  options.users = {{"alice", "alice@example.test", "Alice", "alice"}, {"bob", "bob@example.test", "Bob", "bob"}};
  options.organisations = {{"atelier", "Atelier Nord", {"alice"}}, {"hidden", "Autre", {"bob"}}};
  Env env(options);
  // The account making the requests sees only the atelier membership, not the hidden one.
  Json me = body_json(env.get("/api/v1/accounts/me/"));
  ASSERT_EQ(me["memberships"].size(), 1u);
  EXPECT_EQ(me["memberships"][0]["tenant"]["slug"], "atelier");
  EXPECT_EQ(me["memberships"][0]["tenant"]["name"], "Atelier Nord");

  env.create_folder("Org", nullptr, "atelier");
  env.create_folder("Mine");
  // Lists the top-level folder names in the space the tenant argument selects; an empty argument
  // means the personal space.
  auto names = [&](const std::string& tenant) {
    std::vector<std::string> out;
    Json list = body_json(env.get("/api/v1/drive/folders/", tenant));
    for (auto& f : list["results"]) out.push_back(f["name"]);
    return out;
  };
  EXPECT_EQ(names("atelier"), std::vector<std::string>{"Org"});
  EXPECT_EQ(names(""), std::vector<std::string>{"Mine"});
  // A tenant the user is not in and a slug that matches none get the same 403.
  EXPECT_TRUE(is_error(env.get("/api/v1/drive/folders/", "hidden"), 403));
  EXPECT_TRUE(is_error(env.get("/api/v1/drive/folders/", "nope"), 403));
}

TEST(Drive, TopLevelListingHoldsLiveRootFoldersOnly) {
  Env env;
  Json a = env.create_folder("A");
  env.create_folder("Inner", a["id"]);
  Json gone = env.create_folder("Gone");
  env.service->create_file({}, std::nullopt, "root.txt", "x");
  env.send("DELETE", folder_path(gone["id"]), nullptr);
  // Of the four items, only A is both live and at the top level: Inner is nested, Gone is trashed
  // and root.txt is a file.
  Json list = body_json(env.get("/api/v1/drive/folders/"));
  ASSERT_EQ(list["results"].size(), 1u);
  EXPECT_EQ(list["results"][0]["id"], a["id"]);
}

TEST(Drive, QuotaReportsUseAndAFullSpaceRefusesUploads) {
  Env env;
  env.service->create_file({}, std::nullopt, "a.bin", std::string(1000, 'a'));
  ASSERT_TRUE(env.service->set_quota({}, 4000));
  Json q = body_json(env.get("/api/v1/drive/quota/"));
  EXPECT_EQ(q["used_bytes"], 1000);
  EXPECT_EQ(q["max_bytes"], 4000);
  // percent is used over maximum times 100, so 1000 / 4000 gives 25.0.
  EXPECT_DOUBLE_EQ(q["percent"].get<double>(), 25.0);

  ASSERT_TRUE(env.service->fill_quota({}));
  Form form;
  form.file("b.bin", "b").field("content_hash", sha256_hex("b")).field("create_only", "true");
  auto r = env.client->Post("/api/v1/drive/upload/", env.auth(), form.finish(), form.content_type());
  // With the space filled, even a one-byte create_only upload gets 507.
  ASSERT_TRUE(is_error(r, 507));
  // The refusal carries the words that clients recognise as a full storage.
  std::string text = body_json(r)["error"];
  EXPECT_NE(text.find("quota"), std::string::npos);
  EXPECT_NE(text.find("stockage plein"), std::string::npos);
}

TEST(Drive, MalformedRequestsGetAnErrorText) {
  Env env;
  Json a = env.create_folder("A");
  struct Case {
    const char* why;
    const char* method;
    std::string path;
    std::string body;
    std::string type;
    int status;
  };
  // 2 << 20 is 2097152 bytes, which must exceed the body limit to get 413. The 200000 open
  // brackets must nest deeper than the parser accepts to get 400.
  std::vector<Case> cases = {
      {"no trailing slash", "GET", "/api/v1/drive/quota", "", "", 404},
      {"unknown path", "GET", "/api/v1/drive/nothing/", "", "", 404},
      {"wrong method", "POST", "/api/v1/drive/quota/", "{}", "application/json", 405},
      {"query on a plain path", "GET", "/api/v1/drive/folders/?page=2", "", "", 400},
      {"not JSON", "POST", "/api/v1/drive/folders/", "{name:", "application/json", 400},
      {"not an object", "POST", "/api/v1/drive/folders/", "[]", "application/json", 400},
      {"duplicate member", "POST", "/api/v1/drive/folders/", R"({"name":"x","name":"y","parent":null})",
       "application/json", 400},
      {"unknown member", "POST", "/api/v1/drive/folders/", R"({"name":"x","parent":null,"color":1})",
       "application/json", 400},
      {"missing parent", "POST", "/api/v1/drive/folders/", R"({"name":"x"})", "application/json", 400},
      {"name of the wrong type", "POST", "/api/v1/drive/folders/", R"({"name":5,"parent":null})",
       "application/json", 400},
      {"file move with parent", "PATCH", file_path(a["id"], "move/"), R"({"parent":null})", "application/json",
       400},
      {"form body", "POST", "/api/v1/drive/folders/", "name=x", "application/x-www-form-urlencoded", 415},
      {"invalid UTF-8 name", "POST", "/api/v1/drive/folders/", "{\"name\":\"\xff\",\"parent\":null}",
       "application/json", 400},
      {"deeply nested", "POST", "/api/v1/drive/folders/", std::string(200000, '['), "application/json", 400},
      {"over the body limit", "POST", "/api/v1/drive/folders/", std::string(2 << 20, ' '), "application/json", 413},
  };
  for (const auto& c : cases) {
    // A raw Request lets each case set any method, body and content type, or leave out the type
    // when it is empty.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = env.auth();
    req.body = c.body;
    if (!c.type.empty()) req.set_header("Content-Type", c.type);
    EXPECT_TRUE(is_error(env.client->send(req), c.status)) << c.why;
  }
  // The state is untouched: one folder, as before.
  EXPECT_EQ(env.service->items({})->size(), 1u);
}

}  // namespace
}  // namespace vorlix::drive_service::testing
