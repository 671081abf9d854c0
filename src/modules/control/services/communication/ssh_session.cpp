/*
 * Runs command lines on a remote computer over libssh and turns what libssh reports into prefixed
 * error texts. create_session yields a Session, Channel::open a Channel on it, and exec must
 * succeed before read or wait_exit_status has anything to wait for. Output, end-of-file, close and
 * exit status arrive through callbacks that fill Channel::State while pump lets libssh poll, and
 * the reading methods decide from those fields when to stop. Callers pass one absolute deadline,
 * from which set_step_timeout derives libssh's relative limit before a blocking call. SessionPool
 * keeps idle sessions under a mutex, and its own thread ends them.
 */
#include "modules/control/services/communication/ssh_session.hpp"

#include <libssh/callbacks.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "core/types/decimal.hpp"
#include "core/types/utf8.hpp"
#include "services/network/socket.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::ssh_service {

namespace {

constexpr std::string_view kConnectFailed = "Failed to connect: ";
constexpr std::string_view kAuthFailed = "Authentication failed: ";
constexpr std::string_view kChannelFailed = "Failed to create channel: ";
constexpr std::string_view kExecFailed = "Failed to execute command: ";
constexpr std::string_view kCloseFailed = "Failed to close channel: ";
constexpr std::string_view kWriteFailed = "Failed to write to the channel: ";
constexpr std::string_view kProbeCommand = "echo ok";

Error prefixed(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text.append(cause);
  return err(std::move(text));
}

// The text belongs to the session and changes with its next error, so it is copied here. Callers
// must take it before the session is freed.
std::string libssh_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown SSH error");
}

// Rounds up, so 0.3 ms left counts as 1 ms and not as none. Once the deadline has passed the
// result is zero or negative, which callers must expect.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// libssh's limit for each blocking call that follows: what is left until the deadline (at
// least a millisecond, since libssh reads 0 as "no limit").
void set_step_timeout(ssh_session session, Clock::time_point deadline) {
  // With 2,500 ms left this sets 2 s and 500,000 µs; with the deadline already 40 ms past, the
  // floor of 1 gives 0 s and 1,000 µs. Both options are set each time, since a leftover from the
  // previous step in either one would be added to the new limit.
  const long ms = std::max<long>(1, static_cast<long>(left_until(deadline).count()));
  long seconds = ms / 1000;
  long micros = (ms % 1000) * 1000;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

// "<step> timed out after <how long the step waited>", behind the failure's prefix.
Error timed_out(std::string_view prefix, std::string_view step, Clock::time_point started,
                Clock::time_point deadline) {
  std::string text(step);
  // The time named is the span from the step's start to the deadline, not a measured one: a step
  // begun 1,500 ms before the deadline reads "1.5 s". The max keeps a step begun after the
  // deadline at "0 ms" instead of a negative time.
  text.append(" timed out after ")
      .append(
          duration_text(std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline, started) - started)));
  return prefixed(prefix, text);
}

// The host as OpenSSH writes it in a known-hosts file.
std::string known_host_name(std::string_view host, std::uint16_t port) {
  // Port 22 leaves the bare name, while port 2222 on "robot" gives "[robot]:2222". The result is
  // used in messages only; libssh does its own lookup from the host and port options.
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// "SHA256:..." of the server's host key, and its type.
std::string presented_key(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return "an unreadable key";
  std::string text;
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  // The key, the hash and the fingerprint text are three separate allocations, each released with
  // libssh's matching function. If hashing fails, the text holds just the key type.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
    if (char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length)) {
      text = fingerprint;
      ssh_string_free_char(fingerprint);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  if (const char* type = ssh_key_type_to_char(ssh_key_type(key))) text.append(" (").append(type).append(")");
  ssh_key_free(key);
  return text;
}

// The host-key check: the recorded key is accepted, a first key for this host and port is
// recorded, any other key is refused.
Status check_server_key(ssh_session session, std::string_view host, std::uint16_t port,
                        const std::filesystem::path& known_hosts) {
  const std::string name = known_host_name(host, port);
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    // NOT_FOUND means that the known-hosts file does not exist yet, which is the normal state
    // before the first connection, so it is handled like a host without an entry.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        platform::err_line("[SSH] Could not record the host key of " + platform::escaped(name) + ": " +
                           libssh_error(session));
      } else {
        platform::out_line("[SSH] Recorded the host key of " + platform::escaped(name) + ": " +
                           presented_key(session));
      }
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    // OTHER means that the host is recorded with a key of another type. It is refused like a
    // changed key, because treating it as a first key would let a server avoid the comparison by
    // offering a different type.
    case SSH_KNOWN_HOSTS_OTHER:
      return prefixed(kConnectFailed,
                      "the host key of " + name + " is not the one recorded in " + known_hosts.string() +
                          "; the server presented " + presented_key(session) +
                          ". If the robot's system was installed again, remove its line from that "
                          "file; otherwise someone may be impersonating it");
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  return prefixed(kConnectFailed, "could not check the host key of " + name + ": " + libssh_error(session));
}

}  // namespace

// ---- Session --------------------------------------------------------------------------

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
// The defaulted members are defined here because Channel is only forward declared where the class
// is, and unique_ptr needs the complete type to delete it.
Session::~Session() = default;

void Session::disconnect() {
  // Not ssh_disconnect: for a socket it was given, libssh forgets the descriptor there without
  // closing it, and the connection would stay open for as long as the program runs.
  if (!session_) return;
  // Shutting down both directions ends the connection while the descriptor stays allocated to
  // libssh. Its number therefore cannot be reused before the session is freed.
  if (const socket_t fd = ssh_get_fd(session_.get()); fd != SSH_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
}

// Reads libssh's own record and sends nothing, so a connection that was lost silently still counts
// as alive until some later step notices. A default-constructed or moved-from session is not
// alive.
bool Session::alive() const { return session_ && ssh_is_connected(session_.get()) != 0; }

// ---- Channel --------------------------------------------------------------------------

struct Channel::State {
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  // Points at a function owned by the caller and is set only while read or wait_exit_status runs.
  // Null sends incoming output to pending.
  const std::function<bool(std::string_view, bool)>* on_output = nullptr;
  // Output that arrived while nobody was reading (during the exec request), in order.
  std::vector<std::pair<std::string, bool>> pending;
  // Once set, on_output is not called again during this read, even if one poll delivers several
  // more pieces.
  bool stop = false;
  bool eof = false;
  bool closed = false;
  // Set by close() on this side, whereas closed records the close that came from the server.
  bool closed_here = false;
  std::optional<int> exit_status;

  State() {
    // libssh keeps this raw address, so a State must never move. That is why it sits on the heap
    // behind a unique_ptr and cannot be copied: moving a Channel leaves the address as it was.
    callbacks.userdata = this;
    callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, std::uint32_t length,
                                         int is_stderr, void* self) -> int {
      auto& state = *static_cast<State*>(self);
      if (state.on_output == nullptr) {
        state.pending.emplace_back(std::string(static_cast<const char*>(data), length), is_stderr != 0);
      } else if (!state.stop) {
        state.stop =
            (*state.on_output)(std::string_view(static_cast<const char*>(data), length), is_stderr != 0);
      }
      // Reporting the full length tells libssh that the bytes are consumed. A smaller number would
      // leave the rest in its buffer to be offered again, so output that comes after a stop is
      // dropped here on purpose.
      return static_cast<int>(length);
    };
    callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<State*>(self)->eof = true;
    };
    callbacks.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<State*>(self)->closed = true;
    };
    callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      static_cast<State*>(self)->exit_status = status;
    };
    // Fills in the structure's size, from which libssh tells which callbacks it contains. It has
    // to happen before the structure is registered with a channel.
    ssh_callbacks_init(&callbacks);
  }
  ~State() {
    if (channel == nullptr) return;
    // libssh may keep a freed channel until the server's close arrives; its callbacks must not
    // point here any more by then.
    ssh_remove_channel_callbacks(channel, &callbacks);
    ssh_channel_free(channel);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

// Takes ownership of the channel, which ~State frees. The session is only borrowed and must
// outlive this object.
Channel::Channel(ssh_session session, ssh_channel channel, Clock::time_point deadline)
    : session_(session), deadline_(deadline), state_(std::make_unique<State>()) {
  state_->channel = channel;
  ssh_set_channel_callbacks(channel, &state_->callbacks);
}

// This body runs before state_ is destroyed, so the limit set here is in force when ~State frees
// the channel. A moved-from Channel has no state and does nothing.
Channel::~Channel() {
  // Freeing a channel that is still open sends its close: that too ends by the deadline.
  if (state_ && state_->channel != nullptr && !state_->closed_here) set_step_timeout(session_, deadline_);
}

Expected<Channel> Channel::open(Session& session, Clock::time_point deadline) {
  ssh_session raw = session.get();
  if (raw == nullptr) return prefixed(kChannelFailed, "the session is not open");
  const auto started = Clock::now();
  if (reached(deadline)) return timed_out(kChannelFailed, "opening the channel", started, deadline);
  ssh_channel channel = ssh_channel_new(raw);
  if (channel == nullptr) return prefixed(kChannelFailed, libssh_error(raw));
  set_step_timeout(raw, deadline);
  if (const int rc = ssh_channel_open_session(channel); rc != SSH_OK) {
    // libssh may report a run-out limit as SSH_AGAIN or as a plain error. The second test catches
    // the plain error, so that both read as a time-out.
    Error failure = rc == SSH_AGAIN || reached(deadline)
                        ? timed_out(kChannelFailed, "opening the channel", started, deadline)
                        : prefixed(kChannelFailed, libssh_error(raw));
    // Freeing the channel may send data too, and the failed open may have used up most of the
    // time, so the limit is worked out anew. No Channel owns the raw pointer yet, hence the free
    // by hand.
    set_step_timeout(raw, deadline);
    ssh_channel_free(channel);
    return failure;
  }
  return Channel(raw, channel, deadline);
}

Status Channel::exec(std::string_view command_line) {
  // libssh expects a NUL-terminated string, which a string_view does not promise.
  const std::string line(command_line);
  const auto started = Clock::now();
  set_step_timeout(session_, deadline_);
  if (const int rc = ssh_channel_request_exec(state_->channel, line.c_str()); rc != SSH_OK) {
    if (rc == SSH_AGAIN || reached(deadline_))
      return timed_out(kExecFailed, "the exec request", started, deadline_);
    return prefixed(kExecFailed, libssh_error(session_));
  }
  return {};
}

namespace {

// Lets libssh take in packets, calling the channel's callbacks, until done() holds, the
// connection ends, or the deadline passes.
template <class Done>
Channel::ReadEnd pump(ssh_session session, Clock::time_point deadline, Done done) {
  // The event lives for one call only. If it cannot be set up, the caller sees Ended, the same as
  // for a lost connection.
  ssh_event event = ssh_event_new();
  if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK) {
    if (event != nullptr) ssh_event_free(event);
    return Channel::ReadEnd::Ended;
  }
  Channel::ReadEnd end = Channel::ReadEnd::Stopped;
  for (;;) {
    // Asked before the deadline is looked at and before the first poll. What already arrived
    // during the exec request or from pending output thus ends the wait at once, and a finished
    // result wins over a deadline that has just passed.
    if (auto finished = done()) {
      end = *finished;
      break;
    }
    const auto left = left_until(deadline);
    if (left.count() <= 0) {
      end = Channel::ReadEnd::TimedOut;
      break;
    }
    // The cap keeps the value within an int. A deadline further away than 1,000,000 ms is still
    // honoured, because the loop simply polls again.
    const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1'000'000));
    // The last poll may deliver the exit status or the final output together with the end of the
    // connection, so done() is asked once more before the result becomes Ended. A poll that merely
    // runs out of time goes round the loop and ends at the deadline check.
    if (ssh_event_dopoll(event, wait_ms) == SSH_ERROR || ssh_is_connected(session) == 0) {
      if (auto finished = done()) {
        end = *finished;
      } else {
        end = Channel::ReadEnd::Ended;
      }
      break;
    }
  }
  // The session must leave the event before the event is freed, so that later libssh calls and the
  // next pump can use it.
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  return end;
}

}  // namespace

Channel::ReadEnd Channel::read(const std::function<bool(std::string_view, bool extended)>& on_output) {
  State& state = *state_;
  state.stop = false;
  // Output held back during the exec request comes first, which keeps arrival order. The exchange
  // empties pending beforehand, and pieces after the one that stopped the read are discarded, not
  // saved for another read.
  for (auto& [bytes, extended] : std::exchange(state.pending, {})) {
    if (!state.stop) state.stop = on_output(bytes, extended);
  }
  state.on_output = &on_output;
  const ReadEnd end = pump(session_, deadline_, [&state]() -> std::optional<ReadEnd> {
    // Stop is tested before the end of the channel, so an answer that arrives together with the
    // end-of-file counts as Stopped.
    if (state.stop) return ReadEnd::Stopped;
    if (state.eof || state.closed) return ReadEnd::Ended;
    return std::nullopt;
  });
  // The pointer refers to this call's argument. Left in place, it would dangle, and output
  // arriving during a later close or write would call through it.
  state.on_output = nullptr;
  return end;
}

std::optional<int> Channel::wait_exit_status() {
  State& state = *state_;
  state.pending.clear();
  // A reader has to be installed even though the output is unwanted, or it would pile up in
  // pending. It answers false, so stop stays unset.
  const std::function<bool(std::string_view, bool)> drop = [](std::string_view, bool) { return false; };
  state.on_output = &drop;
  state.stop = false;
  static_cast<void>(pump(session_, deadline_, [&state]() -> std::optional<ReadEnd> {
    // End-of-file is deliberately not a reason to finish: a server may send the exit status after
    // it. A status that already came in during the exec request ends the wait without a poll.
    if (state.exit_status || state.closed) return ReadEnd::Ended;
    return std::nullopt;
  }));
  state.on_output = nullptr;
  return state.exit_status;
}

Status Channel::write(std::string_view bytes) {
  const auto started = Clock::now();
  set_step_timeout(session_, deadline_);
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // Anything but the full count is a failure, including a write cut short by the limit. Part of
  // the bytes may then have reached the other side, so the channel's input is in an unknown state.
  if (ssh_channel_write(state_->channel, bytes.data(), length) != static_cast<int>(length)) {
    if (reached(deadline_)) return timed_out(kWriteFailed, "writing", started, deadline_);
    return prefixed(kWriteFailed, libssh_error(session_));
  }
  return {};
}

// Both flags change only when libssh handles packets, so this tells the state as of the last call
// that did so.
bool Channel::open_for_reading() const { return !state_->eof && !state_->closed; }

void Channel::send_eof() { static_cast<void>(ssh_channel_send_eof(state_->channel)); }

Status Channel::close() {
  if (state_->closed_here) return {};
  // Set before the attempt, so a failed close is not tried again: a second call returns success at
  // once, and the destructor no longer changes the session's limit.
  state_->closed_here = true;
  const auto started = Clock::now();
  // The close is queued even after the deadline; only the wait for it to be sent is bounded.
  set_step_timeout(session_, deadline_);
  if (const int rc = ssh_channel_close(state_->channel); rc != SSH_OK) {
    if (rc == SSH_AGAIN || reached(deadline_))
      return timed_out(kCloseFailed, "closing the channel", started, deadline_);
    return prefixed(kCloseFailed, libssh_error(session_));
  }
  return {};
}

// ---- SessionPool ----------------------------------------------------------------------

SessionPool::SessionPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

// The flag is set under the lock, then the thread is woken and joined, because it uses the mutex,
// the condition and the list, which are destroyed after this body. The list is moved out first, so
// that the remaining sessions are ended here without the lock.
SessionPool::~SessionPool() {
  std::vector<Idle> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left = std::move(idle_);
    idle_.clear();
  }
  changed_.notify_all();
  // The thread exists only if give_back has kept a session at least once.
  if (ender_.joinable()) ender_.join();
  for (auto& idle : left) idle.session.disconnect();
}

void SessionPool::set_idle_limit(std::chrono::milliseconds idle_limit) {
  {
    std::lock_guard lock(mutex_);
    idle_limit_ = idle_limit;
  }
  // The thread may be asleep until a moment worked out from the old limit. Going from 60 s to 5 s
  // would otherwise take effect only when the old time is up.
  changed_.notify_all();
}

// The caller must hold mutex_. Sessions that are no longer connected are taken out as well,
// however short their idle time.
std::vector<SessionPool::Idle> SessionPool::expired_locked(Clock::time_point now) {
  std::vector<Idle> expired;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since >= idle_limit_ || !it->session.alive()) {
      expired.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void SessionPool::end_expired() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::vector<Idle> expired = expired_locked(Clock::now());
    if (!expired.empty()) {
      // Ending a session sends its disconnect message: never under the lock.
      lock.unlock();
      for (auto& idle : expired) idle.session.disconnect();
      // The sessions are freed here, still without the lock, so that callers of take and give_back
      // do not wait for libssh.
      expired.clear();
      lock.lock();
      // While the lock was released the list, the limit and stopping_ may have changed, so
      // everything is looked at again from the top.
      continue;
    }
    if (idle_.empty()) {
      // No predicate is needed for either wait: after any wake-up, even a spurious one, the loop
      // checks all conditions again.
      changed_.wait(lock);
      continue;
    }
    // Sleeps until the longest-idle session is due. With a limit of 60 s and sessions idle since
    // second 0 and second 20, the thread wakes at second 60, ends the first, then waits until
    // second 80.
    auto next = idle_.front().since;
    for (const auto& idle : idle_) next = std::min(next, idle.since);
    changed_.wait_until(lock, next + idle_limit_);
  }
}

std::optional<Session> SessionPool::take(std::string_view nickname, const RemoteConfig& login) {
  // Declared outside the locked block, so that expired sessions are both disconnected and freed
  // after the mutex is released.
  std::vector<Idle> expired;
  std::optional<Session> found;
  {
    std::lock_guard lock(mutex_);
    expired = expired_locked(Clock::now());
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // The password is compared too, so a changed login never gets a session opened with the old
      // one.
      if (it->nickname == nickname && it->remote_ip == login.remote_ip &&
          it->remote_port == login.remote_port && it->username == login.username &&
          it->password == login.password) {
        // The session leaves the list under the same lock that found it, so no two callers can
        // hold it. Entries are appended in order of return, so the match taken is the one that has
        // been idle longest.
        found = std::move(it->session);
        idle_.erase(it);
        break;
      }
    }
  }
  for (auto& idle : expired) idle.session.disconnect();
  return found;
}

void SessionPool::give_back(std::string_view nickname, const RemoteConfig& login, Session session) {
  // The session was passed by value, so returning early here, or below while the pool is stopping,
  // frees it.
  if (!session.alive()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    idle_.push_back(Idle{std::string(nickname), login.remote_ip, login.remote_port, login.username,
                         login.password, std::move(session), Clock::now()});
    // The new thread first waits for the mutex held here, so it sees the session just added.
    if (!ender_.joinable()) ender_ = std::thread([this] { end_expired(); });
  }
  // With an empty list the thread sleeps without a time limit, so it must be told that there is
  // now a session to time.
  changed_.notify_all();
}

// Reaches only sessions in the idle list; one that is lent out at this moment is not touched.
void SessionPool::drop(std::string_view nickname) {
  std::vector<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->nickname == nickname) {
        dropped.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& idle : dropped) idle.session.disconnect();
}

// ---- Operations -----------------------------------------------------------------------

Expected<std::filesystem::path> known_hosts_path() {
  auto folder = platform::app_data_dir();
  if (!folder) return err("no application data folder for the known host keys");
  return *folder / kKnownHostsFile;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The highest port, 65535, has five digits. Longer text is refused before parsing, so "000022"
  // is no port even though its value would fit.
  if (text.size() > 5) return std::nullopt;
  return parse_decimal<std::uint16_t>(text);
}

Expected<Session> create_session(std::string_view remote_ip, std::string_view remote_port,
                                 std::string_view username, std::string_view password,
                                 Clock::time_point deadline) {
  std::string attempt = "[SSH] Attempting to connect to ";
  attempt.append(platform::escaped(remote_ip))
      .append(":")
      .append(platform::escaped(remote_port))
      .append(" with username ")
      .append(platform::escaped(username));
  platform::out_line(attempt);

  const auto port = parse_port(remote_port);
  if (!port) {
    return prefixed(kConnectFailed, "invalid port \"" + std::string(remote_port) +
                                        "\": not a decimal number from 0 to 65535");
  }
  auto known_hosts = known_hosts_path();
  if (!known_hosts) return prefixed(kConnectFailed, known_hosts.error());
  std::error_code ignored;
  // libssh writes the known-hosts file into this folder, so it has to exist before the first key
  // is recorded. A failure is not reported at this point.
  std::filesystem::create_directories(known_hosts->parent_path(), ignored);

  // TCP.
  auto started = Clock::now();
  if (reached(deadline)) return timed_out(kConnectFailed, "connecting", started, deadline);
  process::UniqueFd socket;
  // A value returned here means failure, the reverse of Status. On success the socket is held by
  // the UniqueFd until libssh takes it over.
  if (auto failure = net::connect_tcp(remote_ip, *port, left_until(deadline), socket)) {
    if (failure->stage == net::ConnectError::Stage::Resolve) {
      return prefixed(kConnectFailed, "failed to look up " + std::string(remote_ip) + ": " + failure->cause);
    }
    if (failure->stage == net::ConnectError::Stage::NoAddress) {
      return prefixed(kConnectFailed, "no address found for " + std::string(remote_ip));
    }
    // Tested after the two lookup failures, which therefore keep their own texts even when the
    // deadline has been reached.
    if (reached(deadline)) return timed_out(kConnectFailed, "connecting", started, deadline);
    return prefixed(kConnectFailed, failure->cause);
  }

  // Identification lines, key exchange, host key.
  ssh_session raw = ssh_new();
  if (raw == nullptr) return prefixed(kConnectFailed, "could not create an SSH session");
  // From here on each return frees the libssh session through this object. Error texts are built
  // before that happens, while the session still exists.
  Session session(raw);
  const int off = 0;
  const std::string host(remote_ip);
  // libssh reads the port through a pointer to unsigned int, so the 16-bit value needs a variable
  // of that width.
  const unsigned int port_number = *port;
  const std::string user(username);
  const std::string known_hosts_text = known_hosts->string();
  const std::string folder_text = known_hosts->parent_path().string();
  // Only our own settings: no ~/.ssh/config, no ~/.ssh/known_hosts, no system-wide host keys.
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(raw, SSH_OPTIONS_SSH_DIR, folder_text.c_str());
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, known_hosts_text.c_str());
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port_number);
  ssh_options_set(raw, SSH_OPTIONS_USER, user.c_str());
  // Command lines are small; waiting to fill a segment would only add delay.
  const int on = 1;
  ssh_options_set(raw, SSH_OPTIONS_NODELAY, &on);

  started = Clock::now();
  if (reached(deadline)) return timed_out(kConnectFailed, "the key exchange", started, deadline);
  set_step_timeout(raw, deadline);
  // From here libssh owns the socket: freeing the session closes it.
  socket_t fd = socket.release();
  // With a descriptor given, ssh_connect does not open a connection of its own; it starts with the
  // identification lines and the key exchange on this socket. The host option then serves for the
  // known-hosts lookup.
  ssh_options_set(raw, SSH_OPTIONS_FD, &fd);
  if (ssh_connect(raw) != SSH_OK) {
    if (reached(deadline)) return timed_out(kConnectFailed, "the key exchange", started, deadline);
    return prefixed(kConnectFailed, libssh_error(raw));
  }
  // Must stay ahead of the login, because the password may go only to a server whose key has
  // passed this check.
  if (auto checked = check_server_key(raw, remote_ip, *port, *known_hosts); !checked)
    return std::move(checked).take_error();
  platform::out_line("[SSH] Connection established");

  // The password; whatever the server answers, only a channel that opens proves the login.
  started = Clock::now();
  if (reached(deadline)) return timed_out(kConnectFailed, "the login", started, deadline);
  set_step_timeout(raw, deadline);
  const std::string secret(password);
  // A null user name makes libssh use the one set in the options above.
  const int answer = ssh_userauth_password(raw, nullptr, secret.c_str());
  if (answer == SSH_AUTH_AGAIN || (answer == SSH_AUTH_ERROR && reached(deadline))) {
    return timed_out(kConnectFailed, "the login", started, deadline);
  }
  // Only an error ends the login here. A denial goes on to the test channel, whose failure then
  // supplies the "Authentication failed: " text.
  if (answer == SSH_AUTH_ERROR) return prefixed(kAuthFailed, libssh_error(raw));
  {
    // The inner block frees the test channel before the session is handed to the caller.
    auto test = Channel::open(session, deadline);
    if (!test) {
      if (reached(deadline)) return timed_out(kConnectFailed, "the login", started, deadline);
      std::string text(kAuthFailed);
      text.append(test.error());
      return err(std::move(text));
    }
    test->send_eof();
    // The result is ignored because opening the channel was already the proof.
    static_cast<void>(test->close());
  }
  platform::out_line("[SSH] Authentication successful");
  return session;
}

Status execute_command(Session& session, std::string_view command_line, Clock::time_point deadline) {
  auto channel = Channel::open(session, deadline);
  if (!channel) return std::move(channel).take_error();
  if (auto sent = channel->exec(command_line); !sent) return sent;
  const auto started = Clock::now();
  const std::optional<int> status = channel->wait_exit_status();
  // Closed before the status is judged, so the channel is closed on each outcome. A missing or
  // non-zero status takes precedence over a failed close, which is reported only for a command
  // that succeeded.
  auto closed = channel->close();
  if (!status) {
    if (reached(deadline)) return timed_out(kExecFailed, "waiting for the command's end", started, deadline);
    return prefixed(kExecFailed, "the command ended without an exit status");
  }
  if (*status != 0)
    return prefixed(kExecFailed, "the command ended with exit status " + std::to_string(*status));
  return closed;
}

// With a deadline at 10,000 ms this is true from 9,980 ms on. Steps that ask before they begin are
// therefore not started with 20 ms or less to go.
bool reached(Clock::time_point deadline) { return Clock::now() + std::chrono::milliseconds(20) >= deadline; }

std::string duration_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  // Rounds to the nearest tenth: 1,960 ms gives 20 tenths and reads "2 s", while 1,540 ms gives 15
  // and reads "1.5 s". A zero tenth is left out.
  const auto tenths = (ms + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text.append(".").append(std::to_string(tenths % 10));
  return text + " s";
}

std::optional<std::string> marked_output_line(std::string_view output, std::string_view mark) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    // A last line without its newline may still be growing, so it gives no answer yet.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    // With the mark "Q7", "Q7 ok" matches, but "Q77 ok" does not, and neither does a bare "Q7",
    // such as an echo of the question. The size test comes first because it keeps the index within
    // the line. "Q7 " matches with an empty answer, which is not the same as none.
    if (line.size() <= mark.size() || !line.starts_with(mark) || line[mark.size()] != ' ') continue;
    line.remove_prefix(mark.size() + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string text = utf8::lossy(line);
    return std::string(utf8::trim_white_space(text));
  }
  return std::nullopt;
}

Expected<std::optional<std::string>> execute_command_marked_line(Session& session,
                                                                 std::string_view command_line,
                                                                 std::string_view mark,
                                                                 Clock::time_point deadline) {
  auto channel = Channel::open(session, deadline);
  if (!channel) return std::move(channel).take_error();
  if (auto sent = channel->exec(command_line); !sent) return std::move(sent).take_error();
  std::string output;
  std::optional<std::string> answer;
  static_cast<void>(channel->read([&](std::string_view bytes, bool extended) {
    if (extended) return false;
    output.append(bytes);
    // The whole output so far is searched each time, because a line may be split between pieces,
    // as in "Q7 o" followed by "k" and a newline.
    answer = marked_output_line(output, mark);
    return answer.has_value();
  }));
  if (auto closed = channel->close(); !closed) return std::move(closed).take_error();
  return answer;
}

Expected<std::optional<std::string>> ask_kept_shell(Session& session, std::string_view shell_line,
                                                    std::string_view mark, Clock::time_point deadline) {
  // A reference to the session's own pointer, so that resetting or replacing it here changes what
  // the next question finds.
  std::unique_ptr<Channel>& shell = session.kept_shell();
  if (shell && !shell->open_for_reading()) shell.reset();
  if (!shell) {
    auto channel = Channel::open(session, deadline);
    if (!channel) return std::move(channel).take_error();
    if (auto sent = channel->exec(shell_line); !sent) return std::move(sent).take_error();
    // Stored only after the exec request has succeeded; until then a failure frees the local
    // channel and leaves the session without a kept shell.
    shell = std::make_unique<Channel>(std::move(channel).value());
  }
  // The kept channel still carries the deadline of an earlier question, which has probably passed
  // by now.
  shell->set_deadline(deadline);
  std::string question(mark);
  question.push_back('\n');
  if (auto sent = shell->write(question); !sent) {
    shell.reset();
    return std::move(sent).take_error();
  }
  // Lines before the answer are what the login's shell printed at its start, or answers to
  // earlier questions that came too late; neither carries this mark.
  std::string output;
  std::optional<std::string> answer;
  const Channel::ReadEnd end = shell->read([&](std::string_view bytes, bool extended) {
    if (extended) return false;
    output.append(bytes);
    answer = marked_output_line(output, mark);
    return answer.has_value();
  });
  // An answer counts however the read ended, and only in this case is the shell kept for the next
  // question.
  if (answer) return answer;
  shell.reset();
  // Wrapped in an optional to make it a successful result without an answer, which callers can
  // tell from the error below.
  if (end == Channel::ReadEnd::TimedOut) return std::optional<std::string>{};
  return prefixed(kExecFailed, "the kept shell ended without an answer");
}

Expected<bool> connect_and_probe(const RemoteConfig& config, Clock::time_point deadline) {
  auto session =
      create_session(config.remote_ip, config.remote_port, config.username, config.password, deadline);
  if (!session) return std::move(session).take_error();
  Status outcome;
  {
    auto channel = Channel::open(*session, deadline);
    if (!channel) {
      outcome = std::move(channel).take_error();
    } else {
      // A refused exec request still shows that the server answers; only a lost connection, or
      // a server that does not answer in time, fails.
      if (auto sent = channel->exec(kProbeCommand); !sent && (!session->alive() || reached(deadline)))
        outcome = std::move(sent);
      // The first failure is the one reported: a close that fails after another step has failed
      // does not replace it.
      if (auto closed = channel->close(); !closed && outcome) outcome = std::move(closed);
    }
  }
  // Comes after the block above, since closing the channel still needs the connection.
  session->disconnect();
  if (!outcome) return std::move(outcome).take_error();
  return true;
}

}  // namespace quorin::ssh_service
