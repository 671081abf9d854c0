#pragma once
// The test server of http_server.py on 127.0.0.1, started for one test and stopped with it, an
// HTTPS proxy that leads every connection to it, and a test CA with a certificate for 127.0.0.1
// (and any host names the test adds) made at test time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "services/process/child.hpp"
#include "services/process/shell_command.hpp"

namespace quorin::test {

inline std::filesystem::path setup_test_dir() {
  return std::filesystem::path(std::getenv("QUORIN_SOURCE_DIR")) / "tests" / "setup";
}

class LoopbackServer {
 public:
  // Serves root; over TLS when cert and key are given.
  explicit LoopbackServer(const std::filesystem::path& root, const std::filesystem::path& cert = {},
                          const std::filesystem::path& key = {}) {
    std::vector<std::string> args = {root.string()};
    if (!cert.empty()) {
      args.push_back(cert.string());
      args.push_back(key.string());
    }
    port_ = start("http_server.py", args, child_);
    tls_ = !cert.empty();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    if (child_) (void)child_->kill_tree();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Starts a script of this folder that prints its port as its first line; answers the port.
  static int start(const std::string& script, const std::vector<std::string>& args,
                   std::shared_ptr<process::Child>& child) {
    process::ChildCommand command;
    command.program = "python3";
    command.args = {(setup_test_dir() / script).string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.stderr_mode = process::Stdio::Inherit;
    auto spawned = process::Child::spawn(command);
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      return 0;
    }
    child = *spawned;
    process::UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const int port = std::atoi(line.c_str());
    if (port <= 0) ADD_FAILURE() << script << " did not start";
    return port;
  }

 private:
  std::shared_ptr<process::Child> child_;
  int port_ = 0;
  bool tls_ = false;
};

// connect_proxy.py on 127.0.0.1: every CONNECT, whatever host it names, is tunnelled to the
// loopback port given. Point a client at it with https_proxy=proxy.url().
class ConnectProxy {
 public:
  explicit ConnectProxy(int target_port) {
    port_ = LoopbackServer::start("connect_proxy.py", {std::to_string(target_port)}, child_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy() {
    if (child_) (void)child_->kill_tree();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::shared_ptr<process::Child> child_;
  int port_ = 0;
};

// A CA and a server certificate signed by it for IP 127.0.0.1 and the host names given, in
// folder: ca.pem, server.pem, server.key.
inline void make_test_ca(const std::filesystem::path& folder, const std::vector<std::string>& hosts = {}) {
  std::filesystem::create_directories(folder);
  const auto at = [&](const char* name) { return (folder / name).string(); };
  std::string names = "IP:127.0.0.1";
  for (const auto& host : hosts) names += ",DNS:" + host;
  std::ofstream(folder / "san.cnf") << "subjectAltName=" << names << "\n";
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"),
       "-days", "2", "-subj", "/CN=Quorin Test CA"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("server.key"), "-out", at("server.csr"), "-subj",
       "/CN=127.0.0.1"},
      {"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
       "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("san.cnf")},
  };
  for (const auto& step : steps) {
    auto ran = process::run_shell_command("openssl", step);
    ASSERT_TRUE(ran) << ran.error();
  }
  ASSERT_TRUE(std::filesystem::exists(folder / "server.pem"));
}

}  // namespace quorin::test
