/*
 * Runs the HTTP download code against a loopback server that serves a folder under HOME, and
 * checks both what the caller is told and what is left on disk. Requests made through get record
 * the statuses offered for acceptance and the body received, which separates a refused status from
 * a failed request. Downloads to a file are judged by the target's content, mode and existence.
 * The TLS tests create their own certificate authority and name it in SSL_CERT_FILE, which must be
 * set before the request that depends on it.
 */
#include "setup/services/http_download.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/whole_file.hpp"
#include "setup/loopback_server.hpp"
#include "support/fake_runtime/env_guard.hpp"

namespace quorin::setup {
namespace {

namespace fs = std::filesystem;

struct Got {
  HttpGetResult result;
  std::vector<long> accepted;  // every status accept was asked about
  std::string body;
};

// Both callbacks hold references to the local got, so they must not be called after http_get has
// returned.
Got get(const std::string& url, HttpOptions options = {}, bool accept_all = false) {
  Got got;
  got.result = http_get(
      url, options,
      [&](long status) {
        // Recorded before the decision, so a refused status shows too: /missing leaves {404} here
        // and an empty body.
        got.accepted.push_back(status);
        return accept_all || is_success_status(status);
      },
      [&](std::string_view chunk) -> Status {
        got.body.append(chunk);
        return {};
      });
  return got;
}

class HttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has the same name for every test of the fixture and is not cleared; the payload
    // is simply written again with the same bytes.
    root_ = fs::path(std::getenv("HOME")) / "http-root";
    fs::create_directories(root_ / "updater");
    std::string payload;
    // The text cycles through the alphabet (i = 99999 gives 99999 % 26 = 3, a 'd'), so a lost or
    // repeated byte shifts everything after it and the comparison fails.
    for (int i = 0; i < 100000; ++i) payload += static_cast<char>('a' + i % 26);
    std::ofstream(root_ / "updater" / "file.bin", std::ios::binary) << payload;
    payload_ = payload;
  }
  fs::path root_;
  std::string payload_;
};

TEST_F(HttpDownloadTest, AFileAndARedirectToIt) {
  test::LoopbackServer server(root_);
  for (const std::string path : {"/updater/file.bin", "/redirect?to=/updater/file.bin"}) {
    const Got got = get(server.url(path));
    EXPECT_TRUE(got.result.ok()) << path << ": " << got.result.request_error.value_or("");
    EXPECT_EQ(got.result.status, 200) << path;
    // One entry even for the redirect: accept is asked about the final response, not about the
    // redirect's own status.
    EXPECT_EQ(got.accepted, std::vector<long>{200}) << path;
    EXPECT_EQ(got.body, payload_) << path;
  }
}

TEST_F(HttpDownloadTest, AnErrorStatusIsReportedWithoutReadingTheBody) {
  test::LoopbackServer server(root_);
  const Got got = get(server.url("/missing"));
  // A 404 is a completed exchange, so ok() holds; callers have to look at the status to learn that
  // the file was not served.
  EXPECT_TRUE(got.result.ok());
  EXPECT_EQ(got.result.status, 404);
  EXPECT_EQ(got.accepted, std::vector<long>{404});
  EXPECT_EQ(got.body, "");
  // The standard phrase, not the server's own ("Gone Fishing").
  EXPECT_EQ(status_text(got.result.status), "404 Not Found");
}

TEST_F(HttpDownloadTest, RequestsThatFail) {
  test::LoopbackServer server(root_);
  // These fail in different places: a scheme refused after a redirect, a scheme refused at once,
  // text that is no address, an empty one, and a refused connection. The last relies on nothing
  // listening on port 1.
  const std::vector<std::string> urls = {
      server.url("/redirect?to=ftp://127.0.0.1/updater/file.bin"),  // only http and https are followed
      "file:///etc/passwd",
      "not a url",
      "",
      "http://127.0.0.1:1/closed",
  };
  for (const auto& url : urls) {
    const Got got = get(url);
    ASSERT_TRUE(got.result.request_error) << url;
    EXPECT_FALSE(got.result.request_error->empty()) << url;
    EXPECT_EQ(got.body, "") << url;
  }
}

TEST_F(HttpDownloadTest, AStalledBodyFailsAfterTheStallTimeButASlowOneFinishes) {
  test::LoopbackServer server(root_);
  HttpOptions quick;
  quick.stall_timeout = std::chrono::seconds(1);
  const Got stalled = get(server.url("/stall"), quick);
  ASSERT_TRUE(stalled.result.request_error);
  // The wording matters because a failed connection would set request_error as well and could pass
  // for a stall.
  EXPECT_NE(stalled.result.request_error->find("too slow"), std::string::npos)
      << *stalled.result.request_error;

  // 1 KiB/s (a piece every 125 ms) for six seconds: always moving, so never cut off although it
  // outlasts the limit. The limit is long beside the pieces' spacing, which a loaded machine
  // stretches; after its headers, /stall above says nothing for 40 s, far past its limit.
  HttpOptions patient;
  patient.stall_timeout = std::chrono::seconds(5);
  const auto began = std::chrono::steady_clock::now();
  const Got slow = get(server.url("/slow?bytes=6144"), patient);
  EXPECT_TRUE(slow.result.ok()) << slow.result.request_error.value_or("");
  EXPECT_EQ(slow.body, std::string(6144, 's'));
  // Guards the test itself: a body that arrived within five seconds would say nothing about
  // outlasting the limit.
  EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
      << "it did not outlast the limit";
}

TEST_F(HttpDownloadTest, ABodyErrorStopsTheTransfer) {
  test::LoopbackServer server(root_);
  int chunks = 0;
  const HttpGetResult result = http_get(
      server.url("/updater/file.bin"), {}, [](long) { return true; },
      [&](std::string_view) -> Status {
        ++chunks;
        return err("disk full");
      });
  // An error from the body callback comes back in body_error with its own text, while
  // request_error stays empty, so a local fault can be told from a network one. The callback is
  // not called again after it.
  EXPECT_EQ(result.body_error, "disk full");
  EXPECT_FALSE(result.request_error);
  EXPECT_EQ(chunks, 1);
}

TEST_F(HttpDownloadTest, TlsIsVerifiedAgainstTheTrustStore) {
  const fs::path ca = fs::path(std::getenv("HOME")) / "ca";
  test::make_test_ca(ca);
  test::LoopbackServer server(root_, ca / "server.pem", ca / "server.key");
  test::EnvGuard env;
  // With both variables gone the request falls back to the default trust store, which does not
  // know the authority just made.
  env.unset("SSL_CERT_FILE");
  env.unset("SSL_CERT_DIR");
  const Got untrusted = get(server.url("/updater/file.bin"));
  ASSERT_TRUE(untrusted.result.request_error);
  EXPECT_EQ(untrusted.body, "");

  // Changed between two requests of one process: the variable has to take effect on the next
  // request, or this one would fail like the first.
  env.set("SSL_CERT_FILE", (ca / "ca.pem").string());
  const Got trusted = get(server.url("/updater/file.bin"));
  EXPECT_TRUE(trusted.result.ok()) << trusted.result.request_error.value_or("");
  EXPECT_EQ(trusted.body, payload_);

  // The certificate names 127.0.0.1, not localhost: the host name is checked too.
  const Got wrong_name = get("https://localhost:" + std::to_string(server.port()) + "/updater/file.bin");
  // The test's authority is still trusted here, so the host name is what sets this request apart
  // from the one that succeeded.
  ASSERT_TRUE(wrong_name.result.request_error);
}

TEST_F(HttpDownloadTest, AFileIsMadeOnlyForASuccessAndNeverThroughALink) {
  test::LoopbackServer server(root_);
  const fs::path dir = fs::path(std::getenv("HOME")) / "downloads";
  const std::string kFile = "/updater/file.bin";
  struct Case {
    std::string name;
    std::string path;
    DownloadFile how;
    std::optional<std::string> before;  // the file's content before; none: no file
    bool link;                          // the file is a link to a file with that content
    // False both when the status was refused and when the file could not be opened; create_error
    // is set only in the second case.
    bool created;
    std::optional<std::string> after;  // the content after (of the link's target); none: no file
    std::optional<std::string> create_error;
  };
  // The two 404 rows expect neither a file nor a create_error, since the file is opened only after
  // the status is accepted. Errors 17 and 40 are Linux's EEXIST and ELOOP: New insists on a name
  // not yet taken, even by a link, and Replaced will not open a link.
  const std::vector<Case> cases = {
      {"a new file", kFile, DownloadFile::New, {}, false, true, payload_, {}},
      {"a new file where one is", kFile, DownloadFile::New, "old", false, false, "old",
       "File exists (os error 17)"},
      {"a replaced file", kFile, DownloadFile::Replaced, "old", false, true, payload_, {}},
      {"an error page replaces nothing", "/missing", DownloadFile::Replaced, "old", false, false, "old", {}},
      {"an error page makes no file", "/missing", DownloadFile::New, {}, false, false, {}, {}},
      {"a link is not followed", kFile, DownloadFile::Replaced, "old", true, false, "old",
       "Too many levels of symbolic links (os error 40)"},
      {"a link is no new file", kFile, DownloadFile::New, "old", true, false, "old",
       "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "download.bin";
    // For a link the old content lives in a separate file, and that file is read back below, so a
    // write through the link would show as a changed "old".
    const fs::path target = c.link ? dir / "target" : file;
    if (c.before) std::ofstream(target, std::ios::binary) << *c.before;
    if (c.link) fs::create_symlink(target, file);

    const FileDownload got = download_to_file(server.url(c.path), {}, file, c.how);
    // Holds in every row: a file that cannot be made is reported through create_error and does not
    // count as a failed request.
    EXPECT_TRUE(got.http.ok()) << c.name;
    EXPECT_EQ(got.created, c.created) << c.name;
    EXPECT_EQ(got.create_error, c.create_error) << c.name;
    EXPECT_FALSE(got.close_error) << c.name;
    std::string content;
    const int read = platform::read_file_contents(target, content);
    if (!c.after) {
      // read_file_contents answers 0 or an errno value, so this demands a missing file and not
      // merely an unreadable one.
      EXPECT_EQ(read, ENOENT) << c.name;
      continue;
    }
    ASSERT_EQ(read, 0) << c.name;
    EXPECT_EQ(content, *c.after) << c.name;
    // Only a file that the download itself created must have mode 0600; a replaced one was made by
    // the test with a mode of its own.
    if (c.how == DownloadFile::New && c.created) {
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << c.name;
    }
  }
}

// An https address is protected by TLS alone (the runtime archive and the release manifest carry
// no signature of their own): its redirects may lead to https only, whatever the case of the
// scheme. A plain http address may still lead on to https.
TEST_F(HttpDownloadTest, AnHttpsRequestIsNeverLedToPlainHttp) {
  const fs::path ca = fs::path(std::getenv("HOME")) / "ca";
  test::make_test_ca(ca);
  test::EnvGuard env;
  env.set("SSL_CERT_FILE", (ca / "ca.pem").string());
  test::LoopbackServer tls(root_, ca / "server.pem", ca / "server.key");
  // Both servers serve the same folder, so a wrongly followed redirect would deliver the full
  // payload and be noticed.
  test::LoopbackServer plain(root_);
  const std::string tls_file = tls.url("/updater/file.bin");
  const std::string plain_file = plain.url("/updater/file.bin");
  // substr(5) drops the five letters of "https", which leaves "://" and the rest behind the
  // upper-case scheme.
  const std::string upper = "HTTPS" + tls.url("/redirect?to=" + plain_file).substr(5);
  struct Case {
    std::string what;
    std::string url;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"https to http", tls.url("/redirect?to=" + plain_file), false},
      {"HTTPS to http", upper, false},
      {"https to https", tls.url("/redirect?to=" + tls_file), true},
      {"http to https", plain.url("/redirect?to=" + tls_file), true},
  };
  for (const auto& c : cases) {
    const Got got = get(c.url);
    if (c.followed) {
      EXPECT_TRUE(got.result.ok()) << c.what << ": " << got.result.request_error.value_or("");
      EXPECT_EQ(got.body, payload_) << c.what;
      continue;
    }
    ASSERT_TRUE(got.result.request_error) << c.what;
    // The text pins the cause: a certificate problem would also set request_error and hide a
    // redirect that was allowed.
    EXPECT_NE(got.result.request_error->find("Protocol \"http\" not supported"), std::string::npos)
        << c.what << ": " << *got.result.request_error;
    EXPECT_EQ(got.body, "") << c.what;
  }
}

// A download that fails once its file was made takes the file with it: a body without end stops
// at the bound and one cut short by the server ends the same way, so no part of either stays.
TEST_F(HttpDownloadTest, AFailedDownloadLeavesNoPartOfItsFile) {
  test::LoopbackServer server(root_);
  const fs::path dir = fs::path(std::getenv("HOME")) / "partial";
  fs::remove_all(dir);
  fs::create_directories(dir);
  HttpOptions bounded;
  // 1 << 20 is 1048576, the number that the expected error text names.
  bounded.max_body_bytes = 1 << 20;
  struct Case {
    std::string path;
    DownloadFile how;
    std::optional<std::string> body_error;
  };
  const std::vector<Case> cases = {
      {"/endless", DownloadFile::Replaced, "the body is larger than 1048576 bytes"},
      {"/endless", DownloadFile::New, "the body is larger than 1048576 bytes"},
      {"/truncated", DownloadFile::Replaced, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case uses the same path, so the New case also depends on the one before it having
    // removed its file; otherwise it would meet "File exists".
    const fs::path file = dir / "download.bin";
    const FileDownload got = download_to_file(server.url(c.path), bounded, file, c.how);
    // created tells that the file was made during the download, not that it is still there: it
    // stays true although the file is gone below.
    EXPECT_TRUE(got.created) << c.path;
    EXPECT_EQ(got.http.body_error, c.body_error) << c.path;
    if (!c.body_error) {
      // A connection cut short is the request's failure, whereas passing the size bound is
      // reported as a body error.
      EXPECT_TRUE(got.http.request_error) << c.path;
    }
    EXPECT_FALSE(fs::exists(file)) << c.path;
  }
  // Also catches a leftover under some other name, which the check on download.bin would miss.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(HttpStatusTextTest, StandardPhrasesAndUnknownCodes) {
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  // A code without a standard phrase keeps its number and gets a placeholder, so 299 and 599 still
  // give a usable text.
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace quorin::setup
