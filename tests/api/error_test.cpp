/*
 * Checks how api_error_from_response turns an HTTP status and a raw body into an ApiError of a
 * given kind and text, and how the named constructors word their texts. One table-driven test
 * feeds each status/body row through the mapper and compares kind and text. For the Rejected and
 * UnexpectedStatus kinds it also compares the status the error keeps.
 */
#include "vorlix/api/error.h"

#include <gtest/gtest.h>

namespace vorlix::api {
namespace {

using Kind = ApiError::Kind;

// One row of the mapping table: the reply's status and raw body, and the kind and user text the
// resulting error must carry.
struct StatusCase {
  std::uint16_t status;
  std::string_view body;
  Kind kind;
  std::string_view text;
};

// The 404 rows pin the body rule. A JSON object whose "error" member is a string gives that string
// as the text, even an empty one (the 409 row) and even with spaces around the object (the 400
// row). A number there, a non-JSON body, another member or an array falls back to the generic
// refusal text. 401, 429 and 412 give fixed texts whatever the body holds.
TEST(ApiErrorFromResponse, MapsEachStatusAndBody) {
  const StatusCase cases[] = {
      {401, R"({"error":"x"})", Kind::SessionExpired, "session expirée, reconnexion requise"},
      {429, "", Kind::RateLimited, "limite de requêtes atteinte"},
      {404, R"({"error":"introuvable"})", Kind::Rejected, "introuvable"},
      {404, R"({"error":5})", Kind::Rejected, "requête refusée"},
      {404, "<html>not json</html>", Kind::Rejected, "requête refusée"},
      {404, R"({"detail":"x"})", Kind::Rejected, "requête refusée"},
      {404, R"(["error"])", Kind::Rejected, "requête refusée"},
      {409, R"({"error":""})", Kind::Rejected, ""},
      {400, R"( {"error":"nom invalide"} )", Kind::Rejected, "nom invalide"},
      {403, R"({"error":"lecture seule"})", Kind::Rejected, "lecture seule"},
      {410, "", Kind::Rejected, "requête refusée"},
      {412, "", Kind::PreconditionFailed, "précondition échouée (fichier modifié côté serveur)"},
      {302, "moved", Kind::UnexpectedStatus, "réponse inattendue du serveur (302): moved"},
      {418, "", Kind::UnexpectedStatus, "réponse inattendue du serveur (418): "},
      {500, R"({"error":"boom"})", Kind::UnexpectedStatus, R"(réponse inattendue du serveur (500): {"error":"boom"})"},
      {503, "busy", Kind::UnexpectedStatus, "réponse inattendue du serveur (503): busy"},
  };
  for (const auto& c : cases) {
    ApiError e = api_error_from_response(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.text(), c.text) << c.status << " " << c.body;
    // Only the two kinds whose rows vary by status are asked for one; the fixed-text kinds are not
    // checked for it.
    if (c.kind == Kind::Rejected || c.kind == Kind::UnexpectedStatus) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
}

// A 412 keeps the body's "current" member whatever its JSON kind, here an object or a number, and
// Null when the body is empty.
TEST(ApiErrorFromResponse, PreconditionCarriesCurrent) {
  ApiError with = api_error_from_response(412, R"({"current":{"id":"x"}})");
  ASSERT_EQ(with.current().kind(), json::Value::Kind::Object);
  EXPECT_EQ(with.current().find("id")->as_string(), "x");
  EXPECT_EQ(api_error_from_response(412, "").current().kind(), json::Value::Kind::Null);
  EXPECT_EQ(api_error_from_response(412, R"({"current":3})").current().kind(), json::Value::Kind::Number);
}

// The detail kept for an unexpected status is cut by characters, not bytes. 600 two-byte letters
// leave 500 letters, 1000 bytes, so no letter is split; 600 ASCII letters leave 500 bytes.
TEST(ApiErrorFromResponse, UnexpectedStatusKeepsFiveHundredCharacters) {
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "é";
  ApiError e = api_error_from_response(500, accented);
  EXPECT_EQ(e.detail().size(), 500u * 2);  // 500 letters of two bytes each
  EXPECT_EQ(api_error_from_response(500, std::string(600, 'a')).detail(), std::string(500, 'a'));
}

TEST(ApiError, VariantTexts) {
  EXPECT_EQ(ApiError::network("timed out").text(), "erreur réseau: timed out");
  EXPECT_EQ(ApiError::auth("x").text(), "erreur d'authentification: x");
  EXPECT_EQ(ApiError::other("SYNC_RESET_REQUIRED: y").text(), "SYNC_RESET_REQUIRED: y");
}

}  // namespace
}  // namespace vorlix::api
