#pragma once
// Blocking HTTP(S) GET requests with libcurl, for the runtime archive, the update manifest and
// the self-updater's downloads. TLS peers are always verified (the trust store is the system's,
// or the files named by SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL programs read them); only
// http and https are spoken, and a request that starts on https follows redirects to https
// only. A request fails when the connection, the response or any read of the body stalls for
// longer than the stall time, and when a total time is set and the whole request outlasts it;
// without one, a slow download that keeps moving is never cut off. Only the caller's request
// headers are added.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin::setup {

struct HttpOptions {
  std::chrono::seconds stall_timeout{30};
  // Request headers ("Accept: application/json"); none by default.
  std::vector<std::string> headers;
  // The most the whole request may take; none: no limit but the stall time.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The most body bytes taken; a longer body fails the transfer as a body error.
  std::optional<std::uint64_t> max_body_bytes;
};

struct HttpGetResult {
  long status = 0;                           // the final response's status; 0 when none came
  std::optional<std::string> request_error;  // the client's error text: address, connection, TLS, time-out
  std::optional<std::string> body_error;     // what the body callback failed with
  [[nodiscard]] bool ok() const { return !request_error && !body_error; }
};

// Sends one GET (following redirects). accept is called once with the final status before any
// byte of the body is handed on; when it answers false the body is not read. on_body then takes
// the body in pieces as they arrive; its first error stops the transfer.
[[nodiscard]] HttpGetResult http_get(std::string_view url, const HttpOptions& options,
                                     const std::function<bool(long status)>& accept,
                                     const std::function<Status(std::string_view chunk)>& on_body);

// How download_to_file makes its file. Neither opens a symbolic link that is in the file's place.
enum class DownloadFile {
  New,       // a file that does not exist yet, readable and writable by its owner only
  Replaced,  // created, or emptied when it exists; readable by all (less the umask)
};

struct FileDownload {
  HttpGetResult http;                       // body_error: the system text of a write that failed
  bool created = false;                     // the file was opened for the body
  std::optional<std::string> create_error;  // the system text of a file that could not be made
  std::optional<std::string> close_error;   // the system text of a close of the file that failed
};

// http_get with the body written to `file`. The file is made only once the final status is a
// success, so an error page never makes or replaces one, and it is removed again when the
// transfer then fails: no partial download is left.
[[nodiscard]] FileDownload download_to_file(std::string_view url, const HttpOptions& options,
                                            const std::filesystem::path& file, DownloadFile how);
// The same for the file `name` in the open folder `dir` (opened by a guard of the caller's): the
// file is made, and removed again, by name in that folder.
[[nodiscard]] FileDownload download_to_file_at(std::string_view url, const HttpOptions& options, int dir,
                                               const std::string& name, DownloadFile how);

// The status with its standard reason phrase, "404 Not Found", or the code and
// "<unknown status code>" when the standard has no phrase for it.
[[nodiscard]] std::string status_text(long status);

[[nodiscard]] inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace quorin::setup
