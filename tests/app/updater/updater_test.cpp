/*
 * Runs Updater against an UpdateServer on loopback, with a fresh minisign key for each test.
 * check() fetches and parses the manifest and compares its version with the running one.
 * download() fetches the package, reports progress, can be abandoned, and verifies the signature.
 * Every test builds new Updater objects from the fixture, so the only state carried between steps
 * is the server's settings and the key. The deadline test reads the default configuration and
 * needs no fixture.
 */
#include "app/updater/updater.h"

#include <gtest/gtest.h>

#include "updater_support.h"

namespace vorlix::app {
namespace {

using testing::SigningKey;
using testing::UpdateServer;

class UpdaterTest : public ::testing::Test {
 protected:
  // An empty endpoint means the fixture's own "/latest.json". The running version 0.1.0-beta.5 is
  // the baseline that every version case below is compared with.
  Updater updater(std::string endpoint = {}, std::chrono::seconds read_timeout = std::chrono::seconds(60)) {
    UpdaterConfig config;
    config.endpoint = endpoint.empty() ? server.url("/latest.json") : std::move(endpoint);
    config.public_key = key.public_key();
    config.running_version = "0.1.0-beta.5";
    config.read_timeout = read_timeout;
    return std::move(*Updater::create(std::move(config)));
  }

  // Publishes `package` signed for `version` and reads the manifest back.
  UpdateManifest offer(const std::string& package, const std::string& version = "0.2.0", bool legacy = false,
                       const std::string& path = "/package") {
    // The package is published before the manifest is built, because the manifest's signature is
    // made over these exact bytes and the version.
    server.set_package(package);
    server.set_manifest(server.manifest_for(version, key.sign(package, version, legacy), path));
    auto found = updater().check();
    EXPECT_TRUE(found && *found) << (found ? "no update" : found.error());
    // When the check fails, an empty manifest is returned so the non-fatal EXPECT above reports it
    // and the caller still runs.
    return found && *found ? **found : UpdateManifest{};
  }

  SigningKey key;
  UpdateServer server;
};

// Only a strictly newer version is offered; an unparsable one fails the check.
TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
  struct Case {
    std::string version;
    // A present value says whether the check returns an update; nullopt means check() itself
    // returns an error.
    std::optional<bool> offered;  // nullopt: the check fails
  };
  // Prerelease numbers compare as numbers, so beta.10 is above beta.5. A plain 0.1.0 ranks above
  // its own betas, and a "v" prefix is refused. Build metadata still counts as newer than the
  // running version.
  const Case cases[] = {{"0.1.0-beta.10", true}, {"0.1.0", true},      {"0.1.0-beta.5", false}, {"0.1.0-beta.4", false},
                        {"0.0.9", false},        {"v0.2.0", std::nullopt}, {"0.2.0+build.7", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The signature "sig" is never verified here: check() accepts it, and only download() looks at
    // signatures.
    server.set_manifest(server.manifest_for(c.version, "sig"));
    auto found = updater().check();
    if (!c.offered) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), "version annoncée invalide");
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    // check() has two layers: the outer one carries an error, the inner one is empty when no newer
    // version exists.
    ASSERT_EQ(found->has_value(), *c.offered);
    if (*c.offered) {
      EXPECT_EQ((*found)->version, c.version);
    }
  }
}

TEST_F(UpdaterTest, ReadsTheManifestStrictly) {
  const std::string platform = current_platform();
  // The doubled braces are fmt escapes. The unknown keys "pub_date" and "extra" are accepted, so
  // strictness here covers missing fields, duplicate fields and wrong types, not extra keys.
  server.set_manifest(fmt::format(R"({{"version":"0.2.0","notes":"Corrections","pub_date":"2026-12-01",)"
                                  R"("platforms":{{"{}":{{"url":"{}","signature":"c2ln","extra":1}}}}}})",
                                  platform, server.url("/package")));
  auto found = updater().check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->notes, "Corrections");
  EXPECT_EQ((*found)->url, server.url("/package"));
  EXPECT_EQ((*found)->signature, "c2ln");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Locations point to where the parser stopped. For example, in {"version":"0.2.0"} column 19 is
  // the closing brace, where `platforms` was still missing. A non-200 status is reported before
  // the body is parsed.
  const Case failures[] = {
      {R"({"version":"0.2.0","platforms":{"linux-other":{"url":"u"}}})", 200,
       fmt::format("aucune mise à jour pour la plateforme {}", platform)},
      {R"({"version":"0.2.0"})", 200, "manifeste de mise à jour invalide: missing field `platforms` at line 1 column 19"},
      {R"({"version":"0.2.0","version":"0.3.0","platforms":{}})", 200,
       "manifeste de mise à jour invalide: duplicate field `version` at line 1 column 28"},
      {"{\"version\": 2}", 200, "manifeste de mise à jour invalide: invalid type: integer, expected a string at line 1 column 13"},
      {"not json", 200, "manifeste de mise à jour invalide: expected ident at line 1 column 2"},
      {"{}", 404, "réponse inattendue du serveur de mises à jour (404)"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    server.set_manifest(f.body, f.status);
    auto failed = updater().check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), f.error);
  }
}

// A server that accepts the connection and never answers fails the check after
// the read time-out instead of holding it for ever.
TEST_F(UpdaterTest, SilentServerTimesOut) {
  // The kernel completes the connection from the listen backlog, but nothing ever reads from it or
  // writes to it, so only the read time-out can end the request.
  testing::SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  auto found = updater(silent.url("/latest.json"), std::chrono::seconds(1)).check();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("erreur réseau: ")) << found.error();
  // The 10-second bound leaves slack over the 1-second time-out while still catching a request
  // that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// What the program runs with: a minute for the manifest; for the package two
// minutes plus its length at 32 KiB/s (a 100 MiB package about 55 minutes,
// one at the 1 GiB cap about 9 hours), a longer announced length counting as the cap.
TEST(UpdateDeadlinesTest, ProductionFigures) {
  using std::chrono::seconds;
  // A default UpdaterConfig carries the production deadlines.
  const UpdateDeadlines deadlines = UpdaterConfig{}.deadlines;
  EXPECT_EQ(deadlines.manifest, seconds(60));
  EXPECT_EQ(package_allowance(deadlines, 0), seconds(120));
  // 100 MiB is 104857600 bytes; at 32768 bytes a second that is 3200 s, plus the 120 s base.
  EXPECT_EQ(package_allowance(deadlines, 100u << 20), seconds(120 + 3200));
  // 32768 s equals 1 GiB at 32 KiB/s.
  EXPECT_EQ(package_allowance(deadlines, kUpdateSizeCap), seconds(120 + 32768));
  // UINT64_MAX gets the same allowance as one byte over the cap, so any length above the cap is
  // clamped before the multiplication rather than overflowing it.
  EXPECT_EQ(package_allowance(deadlines, UINT64_MAX), package_allowance(deadlines, kUpdateSizeCap + 1));
}

TEST_F(UpdaterTest, RefusesAnUnreadablePublicKey) {
  // The four keys are: empty, not base64, a key file whose key line is too short, and the real key
  // with its first four base64 characters cut off, which shifts every decoded byte.
  for (std::string bad : {std::string(), std::string("not base64"), testing::base64("untrusted comment: x\nRWQ=\n"),
                          key.public_key().substr(4)}) {
    UpdaterConfig config{.endpoint = server.url("/latest.json"), .public_key = bad, .running_version = "0.1.0-beta.5"};
    auto made = Updater::create(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kInvalidPublicKeyText);
  }
}

TEST_F(UpdaterTest, DownloadsAndVerifiesPrehashedAndLegacySignatures) {
  // 300000 bytes is more than one 65536-byte chunk from "/chunked", so progress is reported
  // several times.
  const std::string package(300'000, 'p');
  // Legacy signs the package bytes themselves; the default signs a hash of them.
  for (bool legacy : {false, true}) {
    for (std::string path : {"/package", "/chunked"}) {
      SCOPED_TRACE(fmt::format("legacy {} {}", legacy, path));
      const auto update = offer(package, "0.2.0", legacy, path);
      std::uint64_t received = 0;
      std::optional<std::uint64_t> announced;
      auto got = updater().download(
          update,
          [&](std::size_t n, std::optional<std::uint64_t> total) {
            received += n;
            announced = total;
          },
          nullptr);
      ASSERT_TRUE(got) << got.error().error().text();
      EXPECT_EQ(got->view(), package);
      EXPECT_EQ(received, package.size());
      // A total is reported only when the server announces Content-Length; a chunked reply gives
      // nullopt.
      EXPECT_EQ(announced, path == "/package" ? std::optional<std::uint64_t>(package.size()) : std::nullopt);
    }
  }
}

// The signature cannot be skipped, and it must carry the announced version.
TEST_F(UpdaterTest, DownloadFailsWithoutAValidSignature) {
  const std::string package = "#!/bin/sh\nexit 0\n";
  SigningKey other;
  // The package is signed with one trusted comment, and then the visible text is rewritten. The
  // global signature that covers the comment then no longer matches what the file shows.
  auto with_trusted_comment = [&](const std::string& signed_comment, const std::string& shown_comment) {
    std::string file = key.signature_file(package, signed_comment);
    const auto at = file.find(signed_comment);
    return testing::base64(file.replace(at, signed_comment.size(), shown_comment));
  };
  struct Case {
    std::string name;
    std::optional<std::string> signature;
    std::string served;
    std::string error;
  };
  const Case cases[] = {
      {"absent", std::nullopt, package, std::string(kMissingSignatureText)},
      {"empty", "", package, std::string(kMissingSignatureText)},
      {"not base64", "%%%", package, std::string(kUnreadableSignatureText)},
      {"not a signature file", testing::base64("untrusted comment: x\n"), package, std::string(kUnreadableSignatureText)},
      {"another key", other.sign(package, "0.2.0"), package, std::string(kForeignKeyText)},
      {"trusted comment changed", with_trusted_comment("version: 0.3.0", "version: 0.2.0"), package,
       std::string(kBadTrustedCommentText)},
      {"one byte changed", key.sign(package, "0.2.0"), "#!/bin/sh\nexit 1\n", std::string(kBadSignatureText)},
      {"legacy, one byte changed", key.sign(package, "0.2.0", true), "#!/bin/sh\nexit 1\n",
       std::string(kBadSignatureText)},
      {"older signed package under a newer manifest", key.sign(package, "0.1.0-beta.4"), package,
       "la signature ne porte pas la version annoncée 0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_package(c.served);
    // The manifest is built directly instead of through check(), so the signature can be absent or
    // empty. The announced version stays 0.2.0.
    const UpdateManifest update{"0.2.0", std::nullopt, server.url("/package"), c.signature};
    auto got = updater().download(update, [](std::size_t, std::optional<std::uint64_t>) {}, nullptr);
    ASSERT_FALSE(got);
    // Signature failures must never be reported as an abandoned download.
    EXPECT_FALSE(got.error().abandoned());
    EXPECT_EQ(got.error().error().text(), c.error);
  }
}

TEST_F(UpdaterTest, DownloadFailuresAndAbandon) {
  // 1 MiB is sixteen 65536-byte chunks on "/chunked", so a single progress call shows that the
  // stop took effect.
  const std::string package(1 << 20, 'x');
  const auto update = offer(package);
  auto from = [&](const std::string& path) {
    UpdateManifest moved = update;
    moved.url = server.url(path);
    return moved;
  };
  auto ignore = [](std::size_t, std::optional<std::uint64_t>) {};
  // "/short" announces 100 bytes more than it sends and then ends, so the truncated body shows up
  // as a network error.
  auto short_body = updater().download(from("/short"), ignore, nullptr);
  ASSERT_FALSE(short_body);
  EXPECT_TRUE(short_body.error().error().text().starts_with("erreur réseau: ")) << short_body.error().error().text();
  // No handler serves "/missing", so the server answers 404.
  auto missing = updater().download(from("/missing"), ignore, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error().text(), "réponse inattendue du serveur de mises à jour (404)");

  // The flag is read after every chunk: set at the first one, nothing more is taken.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  int chunks = 0;
  auto stopped = updater().download(from("/chunked"), [&](std::size_t, std::optional<std::uint64_t>) {
    ++chunks;
    abandon->store(true);
  }, abandon);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().abandoned());
  EXPECT_EQ(chunks, 1);
}

}  // namespace
}  // namespace vorlix::app
