/*
 * Runs one blocking libcurl GET per call and hands the body to callbacks, or streams it into a
 * file that exists only if the whole transfer succeeds. The data callback asks the caller's accept
 * function about the final status before the first byte is passed on, so a refused response never
 * reaches the body consumer. The file variants build on this: accepting a success status is what
 * opens the file, and a later failure unlinks it. Refusal by status is not an error, so callers
 * must look at the status or the created flag as well as ok().
 */
#include "setup/services/http_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "core/platform/fd_write.hpp"
#include "core/platform/os_error.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::setup {

namespace {

// State of one request, shared by http_get and on_data through the write-data pointer. The two
// callback pointers are borrowed from http_get's arguments and are used only while that call runs.
struct Transfer {
  const std::function<bool(long)>* accept = nullptr;
  const std::function<Status(std::string_view)>* on_body = nullptr;
  CURL* handle = nullptr;
  bool decided = false;
  bool accepted = false;
  std::optional<std::uint64_t> max_bytes;
  std::uint64_t received = 0;
  std::optional<std::string> body_error;

  // Asks accept once the final status is known.
  bool decide() {
    // The flag is set before accept is asked, so accept runs once however many chunks arrive;
    // later chunks reuse the stored answer.
    if (!decided) {
      decided = true;
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      accepted = (*accept)(status);
    }
    return accepted;
  }
};

// Returning anything but the byte count makes curl stop with CURLE_WRITE_ERROR. A refusal leaves
// body_error empty, while the size limit and a failing consumer fill it; http_get tells the cases
// apart by that.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer->decide()) return CURL_WRITEFUNC_ERROR;
  // Compares with the room left instead of adding, so the sum cannot overflow; received never
  // exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90 received, 10
  // more bytes pass and 11 fail before any of that chunk is handed on.
  if (transfer->max_bytes && bytes > *transfer->max_bytes - transfer->received) {
    transfer->body_error = "the body is larger than " + std::to_string(*transfer->max_bytes) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += bytes;
  if (auto written = (*transfer->on_body)(std::string_view(data, bytes)); !written) {
    transfer->body_error = written.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

void global_init() {
  // Concurrent first requests wait here until the one global initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// An address whose scheme is https (in any case): TLS is all that protects what it gives, so
// its redirects may lead to https only.
bool starts_on_https(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return false;
  }
  return true;
}

}  // namespace

HttpGetResult http_get(std::string_view url, const HttpOptions& options,
                       const std::function<bool(long)>& accept,
                       const std::function<Status(std::string_view)>& on_body) {
  global_init();
  HttpGetResult result;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    result.request_error = "cannot start the HTTP client";
    return result;
  }
  CURL* h = handle.get();
  // A string_view need not end in a null byte, which curl's C interface needs.
  const std::string address(url);
  // Zeroed so that an empty first character means curl wrote no detail, and the generic text for
  // the code is used instead.
  std::array<char, CURL_ERROR_SIZE> message{};
  Transfer transfer;
  transfer.accept = &accept;
  transfer.on_body = &on_body;
  transfer.handle = h;
  transfer.max_bytes = options.max_body_bytes;
  const long stall_ms = static_cast<long>(std::chrono::milliseconds(options.stall_timeout).count());

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message.data());
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, starts_on_https(address) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A variable set to an empty string counts as unset, leaving curl's default trust store in
  // place.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  // Stalls, not slowness: less than one byte in the whole stall time fails the transfer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, stall_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  // Zero would mean "no limit" to curl, so a budget of 0 or less becomes 1 ms and still ends the
  // request.
  if (options.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(options.total_timeout->count(), 1)));
  }
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const auto& header : options.headers) {
    // On failure append returns null and leaves the old list intact, still owned by headers. On
    // success it returns the head, which for a non-empty list is the same pointer, so ownership is
    // released first; a plain reset would free the list just extended.
    curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
    if (longer == nullptr) {
      result.request_error = "cannot build the request headers";
      return result;
    }
    (void)headers.release();
    headers.reset(longer);
  }
  // Curl keeps the pointer without copying the list, so headers must live until the transfer has
  // ended.
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  // Tested before the curl code, because a callback failure also shows up as CURLE_WRITE_ERROR and
  // its own text says more.
  if (transfer.body_error) {
    result.body_error = std::move(transfer.body_error);
    return result;
  }
  // The caller refused the status: a normal outcome with both errors empty, so ok() is true, for
  // example with a 404.
  if (code == CURLE_WRITE_ERROR && transfer.decided && !transfer.accepted) return result;
  if (code != CURLE_OK) {
    result.request_error =
        message[0] != '\0' ? std::string(message.data()) : std::string(curl_easy_strerror(code));
    return result;
  }
  // An empty body never reached the data callback: the status is decided here.
  (void)transfer.decide();
  return result;
}

FileDownload download_to_file_at(std::string_view url, const HttpOptions& options, int dir,
                                 const std::string& name, DownloadFile how) {
  const bool is_new = how == DownloadFile::New;
  // O_NONBLOCK makes opening a FIFO that has no reader fail at once instead of hanging; O_EXCL
  // makes New fail when the name is taken.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (is_new ? O_EXCL : O_TRUNC);
  FileDownload download;
  process::UniqueFd out;
  // The open happens inside accept, which also runs for an empty body, so a 200 without content
  // still makes an empty file.
  download.http = http_get(
      url, options,
      [&](long status) {
        if (!is_success_status(status)) return false;
        out.reset(::openat(dir, name.c_str(), flags, is_new ? 0600 : 0644));
        struct stat info {};
        if (out && (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
          // A FIFO or a device in the file's place is not written to.
          out.reset();
          errno = ENXIO;
        }
        // A refusal here ends the transfer without an HTTP error; create_error alone carries the
        // reason. created stays false, so whatever occupied the name is not unlinked below.
        if (!out) download.create_error = platform::os_error(errno);
        download.created = out.valid();
        return out.valid();
      },
      [&](std::string_view chunk) -> Status {
        if (const int e = platform::write_all(out.get(), chunk); e != 0) return err(platform::os_error(e));
        return {};
      });
  // release gives up ownership first, so the descriptor is not closed twice. The result matters
  // because a close can report a write error that came late.
  if (out && ::close(out.release()) != 0) download.close_error = platform::os_error(errno);
  // With Replaced the old content was already lost when the file was opened, so removing the
  // partial file loses nothing more.
  if (download.created && (!download.http.ok() || download.close_error))
    (void)::unlinkat(dir, name.c_str(), 0);
  return download;
}

FileDownload download_to_file(std::string_view url, const HttpOptions& options,
                              const std::filesystem::path& file, DownloadFile how) {
  const std::filesystem::path parent = file.parent_path();
  const process::UniqueFd dir(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // Saved before the request can overwrite errno. The request is still sent, so a connection
    // error or a 404 is reported as such, and the folder's error appears only when the status was
    // a success.
    const int e = errno;
    FileDownload download;
    download.http = http_get(
        url, options,
        [&](long status) {
          if (is_success_status(status)) download.create_error = platform::os_error(e);
          return false;
        },
        [](std::string_view) -> Status { return {}; });
    return download;
  }
  return download_to_file_at(url, options, dir.get(), file.filename().native(), how);
}

std::string status_text(long status) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A status not in the table falls through, including 0 when no response came: "0 <unknown status
  // code>".
  for (const auto& phrase : kPhrases) {
    if (phrase.code == status) return std::to_string(status) + " " + phrase.text;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace quorin::setup
