// The self-updater against a loopback HTTPS server with a test CA: the release manifest's
// answers, and the download, verification and installation of a release signed by a key pair
// made for the test.

#include "main/app/self_updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/context.hpp"
#include "main/app/test_app.hpp"
#include "services/process/unique_fd.hpp"
#include "setup/loopback_server.hpp"
#include "support/fake_runtime/env_guard.hpp"
#include "support/files.hpp"
#include "support/minisign_signer.hpp"
#include "support/other_user.hpp"
#include "support/tar_writer.hpp"

namespace quorin {
namespace {

using quorin::test::names_in;
using quorin::test::slurp;
namespace fs = std::filesystem;
using test::TarItem;

// The installed tree of a release: the program, a marker naming the release and their list.
std::string release_archive(const std::string& version) {
  // The marker sits at share/quorin-studio/release.txt, while SetUp puts the old tree's marker at
  // release.txt in the top folder. After an install the tests can therefore tell a replaced tree
  // from a merged one: the new marker must be there and the old one gone.
  return test::make_tar_gz(
      {TarItem::folder("./"), TarItem::folder("./bin/"),
       TarItem::file("./bin/quorin-studio", "#!/bin/sh\necho " + version + "\n", 0755),
       TarItem::file("./share/quorin-studio/release.txt", version),
       TarItem::file(std::string("./") + test::kReleaseFileList,
                     test::release_file_list({"bin/quorin-studio", "share/quorin-studio/release.txt"}))});
}

// The release manifest's address that the program is built with, as host and path.
struct BuiltInEndpoint {
  std::string host;
  std::string path;
};
// Splits the first configured endpoint by hand, so that list must not be empty. With the scheme
// cut off, "h:8443/a/b.json" has its slash at 6, which gives the host "h:8443". The colon at 1
// then shortens it to "h", and the path is "/a/b.json".
BuiltInEndpoint built_in_endpoint() {
  const std::string url = build_updater_settings().endpoints.front();
  const std::string rest = url.substr(url.find("://") + 3);
  const auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  // The path keeps its leading slash. An endpoint without a path would leave slash at npos, and
  // substr would throw.
  return {host, rest.substr(slash)};
}

class SelfUpdaterTest : public ::testing::Test {
 protected:
  // The order matters. Folders come before the files in them, since an ofstream does not create
  // its parents, and the certificate and key are written before the server that is given their
  // paths.
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // HOME must be set. The test's name keeps the folders of different tests apart, and the
    // removal below clears what an earlier run of the same test left.
    root_ = fs::path(std::getenv("HOME")) / ("updater-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "www" / "updater");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(installed() / "bin");
    std::ofstream(installed() / "bin" / "quorin-studio") << "#!/bin/sh\necho 0.0.6\n";
    std::ofstream(installed() / "release.txt") << "0.0.6";
    fs::create_directories(installed() / "share" / "quorin-studio");
    // The installed tree carries its own file list, naming the program and the old marker, in the
    // same form that release_archive gives a new release.
    std::ofstream(installed() / test::kReleaseFileList)
        << test::release_file_list({"bin/quorin-studio", "release.txt"});
    // The server certificate names the built-in endpoint's host, because one test below reaches
    // this server under that name through a proxy.
    test::make_test_ca(root_ / "ca", {built_in_endpoint().host});
    server_ = std::make_unique<test::LoopbackServer>(root_ / "www", root_ / "ca" / "server.pem",
                                                     root_ / "ca" / "server.key");
    // OpenSSL takes its trusted roots from this file, which makes the test CA acceptable. TMPDIR
    // moves the download folders under root_, where a test can list them and see that none is
    // left.
    env_.set("SSL_CERT_FILE", (root_ / "ca" / "ca.pem").string());
    env_.set("TMPDIR", (root_ / "tmp").string());
  }

  // The tree is the one thing that SetUp puts in opt, so a listing of opt that shows just
  // "quorin-studio" proves that no staging folder stayed beside it.
  fs::path installed() const { return root_ / "opt" / "quorin-studio"; }

  // The argument is a path on the test server, such as "/no-content" or "/missing". The key
  // belongs to signer_, so signatures made by signer_ are the ones that match. Both parse results
  // are dereferenced unchecked, which relies on a well-formed key and version.
  UpdaterConfig config(const std::string& endpoint = "/updater/latest.json") const {
    UpdaterConfig c;
    c.endpoint = server_->url(endpoint);
    c.key = *setup::parse_minisign_public_key(signer_.public_key_file_base64());
    c.current_version = *parse_semantic_version("0.0.6");
    c.target = "linux-x86_64";
    c.installed_tree = installed();
    c.program = "bin/quorin-studio";
    return c;
  }

  // Publishes a manifest; each platform entry points at a file of www with its signature.
  void publish(const std::string& version, const std::string& platforms, const std::string& extra = "") {
    // Inside the raw string "\n" is a backslash and an n, the JSON escape that the reader turns
    // into a line break. The extra text follows the notes directly, so it has to begin with a
    // comma. The temporary stream closes at the end of the statement, so the manifest is complete
    // before a check asks for it.
    std::ofstream(root_ / "www" / "updater" / "latest.json")
        << R"({"version":")" << version << R"(","date":"2026-02-23T12:00:00Z","force":false,"platforms":{)"
        << platforms << R"(},"notes":"Second release\n- Faster start")" << extra << "}";
  }
  // The values go into the JSON unescaped, so they must hold no quotes, backslashes or line
  // breaks; base64 signatures and plain file names meet this. Several entries are joined with a
  // comma by the caller.
  std::string entry(const std::string& target, const std::string& file, const std::string& signature) const {
    return "\"" + target + R"(":{"signature":")" + signature + R"(","url":")" +
           server_->url("/updater/" + file) + "\"}";
  }
  // Replaces a file of the same name. Binary mode keeps the archive's bytes exactly as they were
  // signed.
  void serve(const std::string& file, const std::string& bytes) {
    std::ofstream(root_ / "www" / "updater" / file, std::ios::binary) << bytes;
  }

  // Builds a new updater for each call. There are three outcomes: an error, an empty optional when
  // there is nothing newer, and a filled optional for an offered release. A test must rule out the
  // error before it reads the optional.
  std::variant<std::optional<ReleaseUpdate>, UpdaterError> check(const UpdaterConfig& c) {
    return SelfUpdater(c).check();
  }

  // Publishes the archive, signed, as release 0.0.7 and answers what a check then offers.
  std::optional<ReleaseUpdate> offer(const std::string& release) {
    // The same bytes are served and signed, so the offer can be downloaded and verified
    // afterwards. The archive is in place before the manifest that points at it.
    serve("release.tar.gz", release);
    publish("0.0.7", entry("linux-x86_64", "release.tar.gz", signer_.sign_file_base64(release)));
    auto offered = check(config());
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty optional returned. No offer gives the same empty answer, which is why
    // callers assert on the result before using it.
    if (!std::holds_alternative<std::optional<ReleaseUpdate>>(offered)) {
      ADD_FAILURE() << std::get<UpdaterError>(offered).text;
      return std::nullopt;
    }
    return std::get<std::optional<ReleaseUpdate>>(offered);
  }

  fs::path root_;
  test::EnvGuard env_;
  test::MinisignSigner signer_;
  // Held by pointer because the server can be built only in SetUp, once its certificate files
  // exist.
  std::unique_ptr<test::LoopbackServer> server_;
};

TEST_F(SelfUpdaterTest, NoContentAndVersionsNotAboveTheRunningOneOfferNothing) {
  auto none = check(config("/no-content"));
  // The streamed text is evaluated only when the assertion fails. That is what allows std::get for
  // the error here, as it would throw on the alternative that the test expects.
  ASSERT_TRUE(std::holds_alternative<std::optional<ReleaseUpdate>>(none))
      << std::get<UpdaterError>(none).text;
  EXPECT_FALSE(std::get<std::optional<ReleaseUpdate>>(none));

  // These are the equal version, a lower one, a prerelease, which semantic versioning places below
  // its release, and one that differs in build metadata alone, which does not count for
  // precedence. The signature "x" is no real one, and still the check reports no error.
  for (const std::string version : {"0.0.6", "0.0.5", "0.0.6-rc.1", "0.0.6+build.2"}) {
    publish(version, entry("linux-x86_64", "release.tar.gz", "x"), R"(,"force":true)");
    auto same = check(config());
    ASSERT_TRUE(std::holds_alternative<std::optional<ReleaseUpdate>>(same)) << version;
    EXPECT_FALSE(std::get<std::optional<ReleaseUpdate>>(same)) << version;
  }
}

TEST_F(SelfUpdaterTest, ANewerReleaseIsOfferedWithItsNotesAndTheManifestAsReceived) {
  // The Windows entry comes first, so the right download address shows that the entry is chosen by
  // target and not by position. The signature "sig" comes back unchanged: a check passes it on,
  // and verification waits for the download.
  publish("0.0.7", entry("windows-x86_64", "QuorinStudioInstaller.exe", "w") + "," +
                       entry("linux-x86_64", "release.tar.gz", "sig"));
  auto checked = check(config());
  ASSERT_TRUE(std::holds_alternative<std::optional<ReleaseUpdate>>(checked))
      << std::get<UpdaterError>(checked).text;
  const auto& update = std::get<std::optional<ReleaseUpdate>>(checked);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.0.7");
  EXPECT_EQ(update->current_version, "0.0.6");
  EXPECT_EQ(update->date, std::nullopt);  // "date" is not "pub_date"
  EXPECT_EQ(update->body, "Second release\n- Faster start");
  EXPECT_EQ(update->download_url, server_->url("/updater/release.tar.gz"));
  EXPECT_EQ(update->signature, "sig");
  // The manifest's "force" must stay reachable through the raw JSON with its type kept, so a
  // reader of the offer can use fields that have no member of their own.
  ASSERT_NE(update->raw_json.find("force"), nullptr);
  EXPECT_TRUE(update->raw_json.find("force")->is_bool());

  // This manifest holds both "date" and "pub_date" with different times, so the expected value
  // shows which one is read and that its text is passed on unchanged.
  publish("0.0.7", entry("linux-x86_64", "release.tar.gz", "sig"), R"(,"pub_date":"2026-03-01T08:00:00Z")");
  auto dated = check(config());
  ASSERT_TRUE(std::holds_alternative<std::optional<ReleaseUpdate>>(dated));
  EXPECT_EQ(std::get<std::optional<ReleaseUpdate>>(dated)->date, "2026-03-01T08:00:00Z");
}

TEST_F(SelfUpdaterTest, ManifestsThatCannotBeUsedFailTheCheck) {
  struct Case {
    std::string what;
    std::string endpoint;
    std::string manifest;  // empty: whatever the endpoint answers
    std::string kind;
    // When this is empty only the kind is compared, as in the case that is not JSON.
    std::string text;
  };
  // Each manifest with a version offers 0.0.7, above the running 0.0.6, so the check cannot end
  // early with "nothing newer" and has to meet the defect. The large one holds 9 << 20 = 9437184
  // bytes of notes, above the limit of 8 MiB = 8388608.
  const std::vector<Case> cases = {
      {"missing platform", "/updater/latest.json",
       R"({"version":"0.0.7","notes":"n","platforms":{"windows-x86_64":{"signature":"s","url":"u"}}})",
       "TargetNotFound", "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {"bad pub_date", "/updater/latest.json",
       R"({"version":"0.0.7","pub_date":"yesterday","platforms":{"linux-x86_64":{"signature":"s","url":"u"}}})",
       "Manifest", "the release's pub_date is not an RFC 3339 date and time"},
      {"not a manifest", "/updater/latest.json", R"({"versions":["0.0.7"]})", "Manifest",
       "the release manifest has no version"},
      {"not JSON", "/updater/latest.json", "<html>maintenance</html>", "Manifest", ""},
      {"not found", "/missing", "", "Http", "the release endpoint answered 404 Not Found"},
      {"over 8 MiB", "/updater/latest.json",
       R"({"version":"0.0.7","notes":")" + std::string(9U << 20, 'n') +
           R"(","platforms":{"linux-x86_64":{"signature":"s","url":"u"}}})",
       "Manifest", "the release manifest is larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    // A case without a manifest leaves the previous one in place, which does no harm because its
    // endpoint is a different path.
    if (!c.manifest.empty()) std::ofstream(root_ / "www" / "updater" / "latest.json") << c.manifest;
    auto checked = check(config(c.endpoint));
    ASSERT_TRUE(std::holds_alternative<UpdaterError>(checked)) << c.what;
    const auto& failure = std::get<UpdaterError>(checked);
    EXPECT_EQ(failure.kind, c.kind) << c.what << ": " << failure.text;
    if (!c.text.empty()) {
      EXPECT_EQ(failure.text, c.text) << c.what;
    }
  }
}

TEST_F(SelfUpdaterTest, ATamperedReleaseIsNotInstalledAndAValidOneReplacesTheTree) {
  const std::string release = release_archive("0.0.7");
  std::string tampered = release;
  // Flips the lowest bit of the middle byte. The size stays the same, so a comparison of lengths
  // could not reveal the change.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  serve("release.tar.gz", release);
  serve("tampered.tar.gz", tampered);
  const SelfUpdater updater(config());

  // The signature is that of the untouched archive, while the address leads to the altered one.
  // The check still offers the release; the refusal comes from download_and_install, after the
  // bytes have arrived.
  publish("0.0.7", entry("linux-x86_64", "tampered.tar.gz", signer_.sign_file_base64(release)));
  auto offered = updater.check();
  ASSERT_TRUE(std::holds_alternative<std::optional<ReleaseUpdate>>(offered));
  auto refused = updater.download_and_install(*std::get<std::optional<ReleaseUpdate>>(offered));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, "Signature");
  EXPECT_EQ(refused->text, "The update signature does not match the downloaded file");
  // A refused update must leave no trace: the old marker is intact, the new one absent, no staging
  // folder stands beside the tree and the temporary folder is empty.
  EXPECT_EQ(slurp(installed() / "release.txt"), "0.0.6");
  EXPECT_FALSE(fs::exists(installed() / "share" / "quorin-studio" / "release.txt"));
  EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
  EXPECT_TRUE(names_in(root_ / "tmp").empty());

  // The same updater is used again, so a refused release must not keep it from installing a good
  // one later.
  publish("0.0.7", entry("linux-x86_64", "release.tar.gz", signer_.sign_file_base64(release)));
  offered = updater.check();
  ASSERT_TRUE(std::holds_alternative<std::optional<ReleaseUpdate>>(offered));
  auto failed = updater.download_and_install(*std::get<std::optional<ReleaseUpdate>>(offered));
  EXPECT_FALSE(failed) << failed->text;
  EXPECT_EQ(slurp(installed() / "share" / "quorin-studio" / "release.txt"), "0.0.7");
  EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "#!/bin/sh\necho 0.0.7\n");
  // The old marker is not part of the new release. Its absence shows that the tree was replaced
  // rather than unpacked over.
  EXPECT_FALSE(fs::exists(installed() / "release.txt"));
  EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
  EXPECT_TRUE(names_in(root_ / "tmp").empty());
}

TEST_F(SelfUpdaterTest, AReleaseThatCannotBeDownloadedIsNotInstalled) {
  // The offer is built by hand to go past the check, which would not lead to a missing file. Its
  // signature is well formed, so the failure reported is that of the download.
  ReleaseUpdate update;
  update.version = "0.0.7";
  update.download_url = server_->url("/missing");
  update.signature = signer_.sign_file_base64("x");
  auto failed = SelfUpdater(config()).download_and_install(update);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "Download request failed with status: 404 Not Found");
  EXPECT_EQ(slurp(installed() / "release.txt"), "0.0.6");
  EXPECT_TRUE(names_in(root_ / "tmp").empty());
}

// A killed update leaves its download folder in the temporary folder and its staging folder
// beside the tree; the next update removes those of its own kind, but never a folder that a
// running update still holds (locked), nor anything else.
TEST_F(SelfUpdaterTest, TheNextUpdateRemovesWhatAKilledOneLeft) {
  struct Folder {
    fs::path path;
    bool left;  // a killed update's
  };
  // "quorin-update-other-kind" shares the prefix of a download folder and is not locked, yet it
  // must stay: the prefix alone does not mark a folder as a leftover. Those to be removed end in
  // six characters, like "k1Ll3d".
  const std::vector<Folder> folders = {
      {root_ / "tmp" / "quorin-update-k1Ll3d", true},
      {root_ / "opt" / ".quorin-studio-update-k1Ll3d", true},
      {root_ / "tmp" / "quorin-update-inUse1", false},
      {root_ / "opt" / ".quorin-studio-update-inUse1", false},
      {root_ / "tmp" / "quorin-update-other-kind", false},
      {root_ / "opt" / ".quorin-studio-other", false},
  };
  // A flock belongs to the open file description, so it also conflicts with another open of the
  // same folder in this process. That lets the test play the running update itself, as long as
  // these descriptors stay open until the install has ended.
  std::vector<process::UniqueFd> held;
  for (const auto& folder : folders) {
    fs::create_directories(folder.path / "bin");
    // The folders hold a subfolder and a file of 1 MiB, so an attempt to remove just an empty
    // folder would leave them behind.
    std::ofstream(folder.path / "bin" / "quorin-studio") << std::string(1 << 20, 'x');
    if (folder.path.filename().string().ends_with("inUse1")) {
      held.emplace_back(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // Also catches a failed open, since flock on a descriptor of -1 fails.
      ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
    }
  }
  const auto offered = offer(release_archive("0.0.7"));
  ASSERT_TRUE(offered);
  auto failed = SelfUpdater(config()).download_and_install(*offered);
  EXPECT_FALSE(failed) << failed->text;
  EXPECT_EQ(slurp(installed() / "share" / "quorin-studio" / "release.txt"), "0.0.7");
  for (const auto& folder : folders) EXPECT_EQ(fs::exists(folder.path), !folder.left) << folder.path;
}

// A download killed midway leaves its folder; the next check, which each start makes, removes
// it, but not one that a download in progress holds.
TEST_F(SelfUpdaterTest, TheNextCheckRemovesADownloadThatAKilledRunLeft) {
  const fs::path left = root_ / "tmp" / "quorin-update-k1Ll3d";
  const fs::path in_use = root_ / "tmp" / "quorin-update-inUse1";
  for (const auto& folder : {left, in_use}) {
    fs::create_directories(folder);
    std::ofstream(folder / "quorin-studio.tar.gz") << std::string(1 << 20, 'p');
  }
  const process::UniqueFd held(::open(in_use.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // The endpoint offers nothing, so the removal cannot depend on a newer release being found.
  const auto none = check(config("/no-content"));
  ASSERT_TRUE(std::holds_alternative<std::optional<ReleaseUpdate>>(none));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(in_use / "quorin-studio.tar.gz"));
}

// The verified download waits for its installation in a folder that only this user can enter:
// another user can neither put other bytes in the place of the verified file nor move the folder
// away, so the bytes unpacked are the bytes whose signature held.
TEST_F(SelfUpdaterTest, TheVerifiedDownloadWaitsInAFolderNoOtherUserCanChange) {
  // A shared temporary folder like /tmp, which the other user below can reach.
  const fs::path shared = fs::path(P_tmpdir) / ("quorin-updater-" + std::to_string(::getpid()));
  // The process number keeps parallel runs apart, and an older folder of the same name is cleared
  // first.
  fs::remove_all(shared);
  fs::create_directories(shared);
  // Set explicitly because the umask limits the mode that create_directories gives. The sticky bit
  // lets everyone add entries here but stops a user from renaming or removing those of another.
  fs::permissions(shared, fs::perms(01777));
  env_.set("TMPDIR", shared.string());
  const std::string release = release_archive("0.0.7");
  const auto offered = offer(release);
  ASSERT_TRUE(offered);
  const SelfUpdater updater(config());

  // Download and installation are called separately here, so that the test can inspect the waiting
  // file between them.
  auto downloaded = updater.download(*offered);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<VerifiedRelease>>(downloaded))
      << std::get<UpdaterError>(downloaded).text;
  // Moving the pointer out of the variant leaves no second owner behind, so the reset near the end
  // of the test releases the last one.
  auto verified = std::get<std::shared_ptr<VerifiedRelease>>(std::move(downloaded));
  const fs::path file = verified->file();
  const fs::path folder = file.parent_path();
  EXPECT_EQ(folder.parent_path(), shared);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder or of the file would
  // fail the type checks.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // One link means that the file has no second name elsewhere through which its bytes could be
  // changed.
  EXPECT_EQ(st.st_nlink, 1U);
  EXPECT_EQ(slurp(file), release);

  // Where the machine lets this test be another user: what that user could do in an open folder
  // beside it, it cannot do to the download.
  fs::create_directories(shared / "open");
  fs::permissions(shared / "open", fs::perms(0777));
  // The probe writes into a folder open to everyone. If even that fails, the test cannot act as
  // another user, and failed attempts on the download would prove nothing, so they are skipped.
  if (test::run_as_other_user(R"(printf x > "$1/x")", {(shared / "open").string()}) == 0) {
    struct Attempt {
      std::string what;
      std::string script;  // $1 the downloaded file, $2 its folder
    };
    const std::vector<Attempt> attempts = {
        {"replace the file", R"(rm -f "$1"; printf tampered > "$1")"},
        {"write into the file", R"(printf tampered >> "$1")"},
        {"add a file beside it", R"(printf x > "$2/other.tar.gz")"},
        {"move the folder away", R"(mv "$2" "$2.moved")"},
    };
    // A script's status is that of its last command, so the first attempt counts as failed when
    // its write fails, whatever rm did. The bytes and the folder's listing are compared again
    // afterwards.
    for (const auto& a : attempts) {
      EXPECT_NE(test::run_as_other_user(a.script, {file.string(), folder.string()}), 0) << a.what;
    }
  }
  EXPECT_EQ(slurp(file), release);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{file.filename().string()}));

  const auto failed = updater.install(*verified);
  EXPECT_FALSE(failed) << failed->text;
  EXPECT_EQ(slurp(installed() / "share" / "quorin-studio" / "release.txt"), "0.0.7");
  // Dropping the last owner removes the download folder. The paths were copied earlier, so they
  // can still be used to look for it.
  verified.reset();
  EXPECT_FALSE(fs::exists(folder));
  fs::remove_all(shared);
}

// debug_check_updates through the command table, with the updater settings the program is built
// with: an HTTPS proxy on the loopback leads the built-in endpoint's host to the test server,
// whose certificate names that host.
TEST_F(SelfUpdaterTest, TheDiagnosticsCommandAsksTheBuiltInEndpoint) {
  const BuiltInEndpoint endpoint = built_in_endpoint();
  // The leading slash must go, since joining an absolute path would replace root_/www: "/a/b.json"
  // becomes www/a/b.json.
  const fs::path manifest = root_ / "www" / fs::path(endpoint.path).relative_path();
  fs::create_directories(manifest.parent_path());
  test::ConnectProxy proxy(server_->port());
  // Settings from the surrounding environment could exempt the host from the proxy or name another
  // one, so https_proxy is left as the one that decides.
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) env_.unset(name);
  env_.set("https_proxy", proxy.url());
  testing_support::TestApp app;
  // Returns the answer and hands the captured output back through its argument. A text answer
  // comes without JSON quotes, and a failure is marked with "error: " so that both compare as
  // plain strings.
  const auto run = [&app](std::string& printed) {
    ::testing::internal::CaptureStdout();
    auto answer = app.call("debug_check_updates", "{}");
    printed = ::testing::internal::GetCapturedStdout();
    if (!answer) return "error: " + answer.error();
    return answer->is_string() ? answer->as_string() : json::to_string(*answer);
  };
  const std::string start = "🔍 Debug: Starting update check...\n";
  const std::string obtained = "🔍 Debug: Updater obtained successfully, checking for updates...\n";

  struct Case {
    std::string version;
    std::string answer;
    std::string last_line;
  };
  // The two outcomes depend on the version the command compares with: it has to be at least 0.0.6
  // and below 0.0.7. Raising the program's version past that changes what these cases must
  // publish.
  const std::vector<Case> cases = {
      {"0.0.7", "Update found: 0.0.7", "✅ Debug: Update found: 0.0.7\n"},
      {"0.0.6", "No updates available", "ℹ️ Debug: No updates available\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(manifest) << R"({"version":")" << c.version
                            << R"(","notes":"n","platforms":{"linux-x86_64":{"signature":"s","url":"https://)"
                            << endpoint.host << R"(/updater/release.tar.gz"}}})";
    std::string printed;
    EXPECT_EQ(run(printed), c.answer) << c.version;
    EXPECT_EQ(printed, start + obtained + c.last_line) << c.version;
  }

  // Unreachable: four lines, and the error ends with the list of causes.
  env_.set("https_proxy", "http://127.0.0.1:1");
  std::string printed;
  const std::string answer = run(printed);
  EXPECT_EQ(answer.rfind("error: Update check failed: ", 0), 0U) << answer;
  const std::string causes =
      "\n\nPossible causes:\n- Network connectivity issues\n- GitHub API rate limiting\n- SSL "
      "certificate problems\n- Corporate firewall blocking requests\n- Missing User-Agent headers";
  // The sizes are unsigned, so the answer has to be longer than the list before the subtraction
  // below.
  ASSERT_GT(answer.size(), causes.size());
  EXPECT_EQ(answer.substr(answer.size() - causes.size()), causes);
  // Cuts out the middle of the answer, between the prefix of 28 characters and the list of causes.
  // A cause of 40 characters is thus read as substr(28, 40), and the printed lines must repeat
  // exactly that text.
  const std::string text =
      answer.substr(std::string("error: Update check failed: ").size(),
                    answer.size() - causes.size() - std::string("error: Update check failed: ").size());
  EXPECT_EQ(printed, start + obtained + "❌ Debug: Update check failed: " + text + "\n" +
                         "❌ Debug: Error details: Network(" + json::to_string(json::Value(text)) + ")\n");
}

// The diagnostics print every stage and answer a short text.
TEST_F(SelfUpdaterTest, TheDiagnosticsPrintEachStage) {
  struct Case {
    std::string what;
    // An error in place of an updater stands for settings from which none could be made.
    std::variant<SelfUpdater, UpdaterError> updater;
    std::string answer;  // "error: " and the text for a failure
    std::vector<std::string> printed;
  };
  publish("0.0.7", entry("linux-x86_64", "release.tar.gz", "s"));
  UpdaterConfig unreachable = config();
  unreachable.endpoint = "https://127.0.0.1:1/updater/latest.json";
  // The refusal of an unreachable endpoint holds curl's time ("after 2 ms"), which differs from
  // call to call: the case takes it from the answer of its own call, where kRefused stands.
  constexpr std::string_view kRefused = "{refused}";
  // The last printed line holds the same text as a quoted JSON string, so it needs its own mark.
  // "{refused}" does not occur inside this one, so replacing the first mark leaves the second
  // intact.
  constexpr std::string_view kRefusedJson = "{refused as JSON}";
  const std::vector<Case> cases = {
      {"newer",
       SelfUpdater(config()),
       "Update found: 0.0.7",
       {"🔍 Debug: Starting update check...",
        "🔍 Debug: Updater obtained successfully, checking for updates...", "✅ Debug: Update found: 0.0.7"}},
      {"none",
       SelfUpdater(config("/no-content")),
       "No updates available",
       {"🔍 Debug: Starting update check...",
        "🔍 Debug: Updater obtained successfully, checking for updates...",
        "ℹ️ Debug: No updates available"}},
      {"no updater",
       UpdaterError{"Signature", "Invalid public key: not base64"},
       "error: Failed to get updater: Invalid public key: not base64",
       {"🔍 Debug: Starting update check...",
        "❌ Debug: Failed to get updater: Invalid public key: not base64"}},
      {"unreachable",
       SelfUpdater(unreachable),
       "error: Update check failed: " + std::string(kRefused) +
           "\n\nPossible causes:\n- Network connectivity issues\n- GitHub API rate limiting\n- SSL "
           "certificate "
           "problems\n- Corporate firewall blocking requests\n- Missing User-Agent headers",
       {"🔍 Debug: Starting update check...",
        "🔍 Debug: Updater obtained successfully, checking for updates...",
        "❌ Debug: Update check failed: " + std::string(kRefused),
        "❌ Debug: Error details: Network(" + std::string(kRefusedJson) + ")"}},
  };
  // The search goes on behind the inserted text, so a replacement that held the mark itself could
  // not loop. With "a{refused}b" and "xy" the mark is found at 1, the text becomes "axyb", and the
  // next search starts at 3.
  auto replaced = [](std::string text, std::string_view mark, const std::string& by) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
      text.replace(at, mark.size(), by);
    return text;
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto answer = debug_check_updates(c.updater);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string got = answer ? *answer : "error: " + answer.error();
    std::string refused;
    if (const auto at = c.answer.find(kRefused); at != std::string::npos) {
      const std::string_view before = std::string_view(c.answer).substr(0, at);
      const std::string_view after = std::string_view(c.answer).substr(at + kRefused.size());
      // The strict comparison ensures that the variable part is not empty and that the fixed start
      // and end do not overlap in the answer.
      ASSERT_TRUE(got.size() > before.size() + after.size() && got.starts_with(before) &&
                  got.ends_with(after))
          << c.what << ": " << got;
      refused = got.substr(before.size(), got.size() - before.size() - after.size());
      EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;
    }
    // For a case without the mark, refused is empty and the expected text passes through
    // unchanged.
    EXPECT_EQ(got, replaced(c.answer, kRefused, refused)) << c.what;
    std::string expected;
    for (const auto& line : c.printed) {
      expected +=
          replaced(replaced(line, kRefused, refused), kRefusedJson, json::to_string(json::Value(refused))) +
          "\n";
    }
    EXPECT_EQ(out, expected) << c.what;
  }
}

TEST(SelfUpdaterSettingsTest, TheBuiltInSettingsGiveAnUpdaterAndABadKeyDoesNot) {
  UpdaterSettings settings = build_updater_settings();
  ASSERT_EQ(settings.endpoints.size(), 1u);
  EXPECT_TRUE(settings.endpoints.front().starts_with("https://")) << settings.endpoints.front();
  auto made = SelfUpdater::for_app(settings, *parse_semantic_version("0.0.6"));
  ASSERT_TRUE(std::holds_alternative<SelfUpdater>(made)) << std::get<UpdaterError>(made).text;
  EXPECT_EQ(std::get<SelfUpdater>(made).config().target, "linux-x86_64");
  // Only the key differs from the settings that just gave an updater, so the error is due to it.
  settings.pubkey = "not a key";
  EXPECT_TRUE(
      std::holds_alternative<UpdaterError>(SelfUpdater::for_app(settings, *parse_semantic_version("0.0.6"))));
  settings.endpoints.clear();
  EXPECT_TRUE(
      std::holds_alternative<UpdaterError>(SelfUpdater::for_app(settings, *parse_semantic_version("0.0.6"))));
}

}  // namespace
}  // namespace quorin
