/*
 * Exercises the HTTP client against a local loopback server whose routes each produce one
 * behaviour: bodies of a chosen size sent whole or in chunks, a body that is not UTF-8, stalls
 * before the headers or inside the body, a slow trickle, echoes, redirects and a redirect loop.
 * The fixture registers every route in SetUp before starting the server. get_body sends a GET and
 * then reads the reply through read_body_limited, so transport errors and body-reading errors
 * reach a test as the same HttpResult. The tests cover body limits, header filtering, redirect
 * rules, abandonment, time-outs and sharing one client across threads.
 */
#include "vorlix/api/http.h"

#include <gtest/gtest.h>

#include "api_test_support.h"
#include "vorlix/unicode.h"

namespace vorlix::api {
namespace {

using testing::LocalServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number in the path sets the body length, so a test asks for exactly the size it probes,
    // e.g. /sized/4194304 for a body of 4194304 bytes.
    server.http.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
    });
    server.http.Get("/streamed/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      auto size = std::stoul(req.matches[1]);
      // Sends the body in pieces of at most 65536 bytes with no length announced up front, so the
      // limit has to be enforced while reading. offset counts the bytes already written, and
      // done() is called once the last piece brings it up to size.
      res.set_chunked_content_provider("text/plain", [size](std::size_t offset, httplib::DataSink& sink) {
        std::string piece(std::min<std::size_t>(65536, size - offset), 'a');
        sink.write(piece.data(), piece.size());
        if (offset + piece.size() == size) sink.done();
        return true;
      });
    });
    server.http.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // A 404 whose body ends in a lone high byte that is not valid UTF-8; the test shows the
      // encoding check wins over the status.
      res.status = std::stoi("404");
      res.set_content("caf\xe9", "text/plain");
    });
    server.http.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the reply for 3 s before any header is sent, far longer than the 200 ms time-out and
      // the 50 ms abandon delay the tests use.
      server.pause(std::chrono::milliseconds(3000));
      res.set_content("late", "text/plain");
    });
    server.http.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        // The first call writes five bytes so the headers and a start of body arrive. The next
        // call stalls for 3 s, so the stall lands inside the body read and not inside send.
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        server.pause(std::chrono::milliseconds(3000));
        sink.done();
        return true;
      });
    });
    // A byte every 20 ms for 10 s: never slow enough for a low-speed limit.
    server.http.Get("/trickle-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        // Ends once 500 one-byte writes are done; 500 × 20 ms is 10 s, far past the 500 ms
        // time-out the trickle test sets.
        if (offset == 500) {
          sink.done();
          return true;
        }
        server.pause(std::chrono::milliseconds(20));
        sink.write(" ", 1);
        return true;
      });
    });
    server.http.Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    auto echo_body = [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); };
    server.http.Patch("/echo", echo_body);
    server.http.Delete("/echo", echo_body);
    server.http.Post("/echo", echo_body);
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      // The target and the status come from the query, so one route serves every redirect code and
      // destination a test names.
      res.set_redirect(req.get_param_value("to"), std::stoi(req.get_param_value("status")));
    };
    server.http.Get("/redirect", redirect);
    server.http.Post("/redirect", redirect);
    // Redirects to itself without end, so only the client's own redirect cap can stop it.
    server.http.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server.start();
  }

  // The send's error is passed through unchanged, so a caller sees either the transport error or
  // the body reader's error, in the same type.
  HttpResult<std::string> get_body(const std::string& path, std::size_t limit = kJsonBodyLimit) {
    auto response = client->send(HttpRequest(Method::Get, server.url(path)));
    if (!response) return std::unexpected(response.error());
    return read_body_limited(*response, limit);
  }

  LocalServer server;
  // A single client per fixture, used by every request in a test, including the eight threads of
  // LanesAreSharedAcrossThreads.
  std::shared_ptr<HttpClient> client = build_http_client();
};

// The default limit sits at exactly 4194304 bytes: that many are read in full and one more is
// refused. This holds both when the size is announced and when the body is streamed. The refusal
// is an Other error, not an abandonment.
TEST_F(HttpClientTest, BodyLimitAnnouncedOrNot) {
  for (std::string_view kind : {"sized", "streamed"}) {
    auto exact = get_body(fmt::format("/{}/4194304", kind));
    ASSERT_TRUE(exact) << kind << ": " << exact.error().error().text();
    EXPECT_EQ(exact->size(), 4'194'304u);
    auto over = get_body(fmt::format("/{}/4194305", kind));
    ASSERT_FALSE(over) << kind;
    EXPECT_FALSE(over.error().abandoned());
    EXPECT_EQ(over.error().error().kind(), ApiError::Kind::Other);
    EXPECT_EQ(over.error().error().text(), "réponse serveur trop volumineuse");
  }
  // An empty body reads as an empty string, not as an error.
  EXPECT_EQ(get_body("/sized/0").value(), "");
}

TEST_F(HttpClientTest, BodyThatIsNotUtf8IsRefusedWhateverTheStatus) {
  auto body = get_body("/latin1");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().error().text(), "réponse serveur non UTF-8");
}

TEST_F(HttpClientTest, HeaderValuesWithControlBytesNeverLeave) {
  // CR LF, a lone LF, a NUL and DEL each make the send fail as a Network error. The server counts
  // no /echo request afterwards, so nothing left the client. The three-byte string_view keeps the
  // embedded NUL.
  for (std::string_view value : {std::string_view("a\r\nX-Injected: 1"), std::string_view("a\nb"), std::string_view("a\0b", 3), std::string_view("del\x7f")}) {
    HttpRequest request(Method::Get, server.url("/echo"));
    request.set_header("X-Test", std::string(value));
    auto response = client->send(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().error().kind(), ApiError::Kind::Network);
  }
  EXPECT_EQ(server.count("/echo"), 0u);

  // A tab is the one control byte allowed in a header value, and the request goes through.
  HttpRequest tab(Method::Get, server.url("/echo"));
  tab.set_header("X-Test", "a\tb");
  EXPECT_TRUE(client->send(std::move(tab)));
}

TEST_F(HttpClientTest, SendsMethodBodyAndClientSettings) {
  for (Method method : {Method::Patch, Method::Delete, Method::Post}) {
    HttpRequest request(method, server.url("/echo"));
    request.set_body(R"({"name":"x"})", "application/json");
    auto response = client->send(std::move(request));
    ASSERT_TRUE(response);
    EXPECT_EQ(read_body_limited(*response, 100).value(), R"({"name":"x"})");
  }
  // The server records requests in arrival order, so the indices follow the loop's PATCH, DELETE,
  // POST.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "VorlixDrive/0.1.0-beta.5");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen[0].headers.count("Accept-Encoding"), 0u);  // no automatic decompression
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);

  HttpRequest form(Method::Post, server.url("/echo"));
  // Form encoding turns a space into +, percent-encodes the slash and the plus, and writes é as
  // its two UTF-8 bytes %C3%A9.
  form.set_form({{"grant_type", "refresh_token"}, {"refresh_token", "a b/c+é"}});
  auto response = client->send(std::move(form));
  EXPECT_EQ(read_body_limited(*response, 100).value(), "grant_type=refresh_token&refresh_token=a+b%2Fc%2B%C3%A9");
  EXPECT_EQ(server.seen().back().headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, RedirectsFollowedForGetOnlyWithoutCarryingTheTokenElsewhere) {
  LocalServer other;
  other.http.Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("there", "text/plain"); });
  other.start();

  // Each GET carries the Authorization header set through the three-argument set_header; the
  // checks below show where it survives a redirect.
  auto get = [&](const std::string& to, int status) {
    HttpRequest request(Method::Get, server.url(fmt::format("/redirect?status={}&to={}", status, to)));
    request.set_header("Authorization", "Bearer secret-token", true);
    return client->send(std::move(request));
  };
  // Same origin: followed, the token kept.
  auto same = get(server.url("/echo"), 302);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status(), 200);
  EXPECT_EQ(server.seen().back().headers.find("Authorization")->second, "Bearer secret-token");
  // Another origin (another port): followed, the token dropped.
  for (int status : {301, 302, 303, 307, 308}) {
    auto elsewhere = get(other.url("/target"), status);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(read_body_limited(*elsewhere, 100).value(), "there");
    EXPECT_EQ(other.seen().back().headers.count("Authorization"), 0u) << status;
  }
  // Not for POST: the 3xx is the answer.
  HttpRequest post(Method::Post, server.url(fmt::format("/redirect?status=307&to={}", other.url("/target"))));
  post.set_body("x", "text/plain");
  auto posted = client->send(std::move(post));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status(), 307);
  // A loop stops after ten redirects with the last 3xx.
  auto looped = client->send(HttpRequest(Method::Get, server.url("/loop")));
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->status(), 302);
  // Eleven hits on /loop: the first request plus ten followed redirects. The eleventh 302 is
  // handed back as the response.
  EXPECT_EQ(server.count("/loop"), 11u);
}

TEST_F(HttpClientTest, AbandonFlagStopsAStalledExchange) {
  // Both stalls last 3 s, so a quick failure can only come from the flag set after 50 ms. During
  // the header wait send fails; during the body read_body_limited fails. Either way the error must
  // report abandoned().
  for (std::string_view path : {"/stall-headers", "/stall-body"}) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    HttpRequest request(Method::Get, server.url(std::string(path)));
    request.set_abandon_flag(flag);
    std::thread setter([flag] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      *flag = true;
    });
    auto response = client->send(std::move(request));
    // Folds a send error and a body error into one result, so both stall points are checked the
    // same way.
    HttpResult<std::string> body = response ? read_body_limited(*response, 100) : std::unexpected(response.error());
    // Joined before the ASSERT, which returns early and would otherwise destroy a joinable thread
    // and end the program.
    setter.join();
    ASSERT_FALSE(body) << path;
    EXPECT_TRUE(body.error().abandoned()) << path;
  }
}

// A request's time-out holds for its whole reply: a server that keeps a body
// coming a byte at a time cannot hold the caller past it.
TEST_F(HttpClientTest, TheTimeOutCutsABodyThatKeepsTrickling) {
  HttpRequest trickle(Method::Get, server.url("/trickle-body"));
  trickle.set_timeout(std::chrono::milliseconds(500));
  auto response = client->send(std::move(trickle));
  // The headers come at once, so send succeeds; only the body read can run into the 500 ms limit.
  ASSERT_TRUE(response) << response.error().error().text();
  auto body = read_body_limited(*response, kJsonBodyLimit);
  // The full 500 bytes would take 10 s to arrive, so a successful read would mean the time-out did
  // not cover the body.
  ASSERT_FALSE(body) << "read " << body->size() << " bytes";
  EXPECT_EQ(body.error().error().kind(), ApiError::Kind::Network);
  EXPECT_NE(to_lower_full(body.error().error().text()).find("timed out"), std::string::npos)
      << body.error().error().text();
}

TEST_F(HttpClientTest, TransportFailuresAreNetworkErrorsInTransportWords) {
  HttpRequest slow(Method::Get, server.url("/stall-headers"));
  // 200 ms against a 3 s stall before any header.
  slow.set_timeout(std::chrono::milliseconds(200));
  auto timed_out = client->send(std::move(slow));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().error().kind(), ApiError::Kind::Network);
  EXPECT_NE(to_lower_full(timed_out.error().error().text()).find("timed out"), std::string::npos)
      << timed_out.error().error().text();

  // Starting and then stopping a server leaves a URL whose port has nothing listening, which gives
  // a refused connection.
  LocalServer closed;
  closed.start();
  std::string url = closed.url("/x");
  closed.http.stop();
  auto refused = client->send(HttpRequest(Method::Get, url));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().error().text().starts_with("erreur réseau: "));
  EXPECT_NE(to_lower_full(refused.error().error().text()).find("connection refused"), std::string::npos)
      << refused.error().error().text();

  // A URL that cannot be parsed is also reported as a Network error, not as a separate kind.
  HttpRequest faulty(Method::Get, "not a url");
  EXPECT_EQ(client->send(std::move(faulty)).error().error().kind(), ApiError::Kind::Network);
}

// Eight threads make ten GETs each through the one shared client; all 80 must read the full 1000
// bytes.
TEST_F(HttpClientTest, LanesAreSharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // value_or("") turns a failed request into a miss instead of a throw, so the count shows
      // every failure.
      for (int j = 0; j < 10; ++j) ok += get_body("/sized/1000").value_or("").size() == 1000;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 80);
}

}  // namespace
}  // namespace vorlix::api
