/*
 * Serves desktops on the network over two sockets: a discovery thread answers discovery datagrams
 * with the robot's details, and a service thread takes one request line per TCP connection,
 * answers it and closes. A line goes from accept through read_from and got_line to
 * dispatch_service_request, either at once on the service thread or, for actions that take long,
 * on a worker. The connection tables belong to the service thread alone; workers get copies
 * through a job queue and hand answers back through a second queue and an eventfd. The pairing
 * state is shared under its own mutex. start_pairing_network binds both sockets before any thread
 * starts.
 */
#include "modules/control/services/kiosk_control/pairing_network.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/handle/events.hpp"
#include "core/handle/run_turns.hpp"
#include "core/json/json.hpp"
#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/types/utf8.hpp"
#include "database/database.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"
#include "modules/control/services/kiosk_control/model_download_queue.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"

namespace quorin::kiosk {

namespace {

// The discovery loop looks at the stop flag at least this often while its socket is quiet.
constexpr std::chrono::milliseconds kDiscoveryPeriod{100};
// Counted from the first send that leaves part of the answer over. Later progress does not extend
// it, so a slow reader cannot hold its connection longer than this.
constexpr std::chrono::milliseconds kAnswerWriteTimeout{2000};

constexpr std::string_view kRuntimeNotInitialized = "Kiosk runtime not initialized";
constexpr std::string_view kUnauthorized = "Unauthorized request";

void emit_pairing_event(AppHandle* app, events::Event<events::Keys<"source">> event) {
  if (app == nullptr) return;
  app->emit(event, {{"source", json::Value("desktop_pairing")}});
}

// Whole seconds, rounded up, and at least one: "try again in 1 s" rather than "in 0 s".
std::string seconds_text(std::uint64_t ms) {
  // 1500 ms gives 2499 / 1000 = 2 and 1000 ms gives 1999 / 1000 = 1; 0 ms would give 0 and is
  // lifted to 1.
  return std::to_string(std::max<std::uint64_t>(1, (ms + 999) / 1000));
}

// The token check: the refusal, or nothing when the request is authorised.
std::optional<KioskServiceResponse> refuse_token(KioskPairingState& state,
                                                 const KioskServiceRequest& request) {
  if (!request.token) return simple_answer(false, "Missing authentication token");
  // The lock ends with this function, so a handler run after the check can take the same mutex
  // itself.
  std::lock_guard lock(state.mutex);
  if (!holds_token(state, *request.token)) return simple_answer(false, std::string(kUnauthorized));
  return std::nullopt;
}

// Returns a copy made under the lock, so that a caller can go on using the name during a long host
// start without holding up the pairing state.
std::string kiosk_nickname(KioskPairingState& state) {
  std::lock_guard lock(state.mutex);
  return state.nickname;
}

KioskServiceResponse from_result(const Expected<std::string>& result) {
  return result ? simple_answer(true, *result) : simple_answer(false, result.error());
}

KioskServiceResponse handle_pair_request(KioskPairingState& state, const AppHandleSource& app,
                                         std::string_view peer, const KioskServiceRequest& request) {
  if (!request.code) return simple_answer(false, "Missing pairing code");
  const std::string_view code = utf8::trim_white_space(*request.code);
  // One lock covers both the check of the code and the reading of the names below, so the answer
  // describes the state in which the pairing succeeded.
  std::lock_guard lock(state.mutex);
  auto attempt = pair_with_code(state, peer, code, now_ms());
  switch (attempt.outcome) {
    case PairingAttempt::Outcome::Throttled:
      // Worded so that a desktop shows it as it stands rather than as a wrong code.
      return simple_answer(false,
                           "Pairing throttled after too many wrong codes from this address; try again in " +
                               seconds_text(attempt.retry_after_ms) + " s");
    case PairingAttempt::Outcome::Paused:
      return simple_answer(false, pairing_paused_message(peer));
    case PairingAttempt::Outcome::WrongCode:
      return simple_answer(false, "Invalid pairing code");
    // The one outcome that leaves the switch; the others have returned, so the token is handed out
    // only after a right code.
    case PairingAttempt::Outcome::Paired:
      break;
  }
  emit_pairing_event(app(), events::kKioskPairingClose);
  KioskServiceResponse answer = simple_answer(true, "Pairing successful");
  answer.token = std::move(attempt.token);
  answer.robot_name = state.robot_name;
  answer.nickname = state.nickname;
  answer.robot_type = state.robot_type;
  return answer;
}

KioskServiceResponse handle_ping_request() { return simple_answer(true, "Robot reachable"); }

enum class HostAction { Start, Stop, Status };

// Status is answered on the spot, while Start and Stop queue a turn and block the calling thread
// until it has run. The app is asked for at each call, and a request that comes while there is
// none is refused.
KioskServiceResponse handle_host_request(KioskPairingState& state, const AppHandleSource& source,
                                         HostAction action) {
  const std::string nickname = kiosk_nickname(state);
  AppHandle* app = source();
  if (app == nullptr) return simple_answer(false, std::string(kRuntimeNotInitialized));
  auto table = app->states().try_get<KioskHostProcess>();
  if (!table) return simple_answer(false, std::string(kRuntimeNotInitialized));

  // Asked outside the host's turns, so a status request does not wait behind a start or stop that
  // is still running.
  if (action == HostAction::Status)
    return simple_answer(true, kiosk::is_kiosk_host_active(*table, nickname) ? "started" : "stopped");
  // A start or stop takes the host's turn with the page's own, in the order they came, so that a
  // Stop never is overtaken by a Start that came before it; this thread waits for its answer.
  auto done = std::make_shared<std::promise<Expected<std::string>>>();
  // The promise is shared because the turn sets it on another thread while this one waits on the
  // future.
  auto finished = done->get_future();
  RunTurns::of(*app)->add(*app, run_kinds::kKioskHost, nickname, [app, table, nickname, action, done] {
    // A std::exception from opening the database or from the host call becomes an error value
    // here, because the waiting thread needs a result to go on.
    try {
      auto connection = db::open_connection(app->states().try_get<db::DatabaseManager>());
      done->set_value(action == HostAction::Start
                          ? kiosk::start_kiosk_host_process(*app, connection, table, nickname)
                          : kiosk::stop_kiosk_host_process(*app, connection, *table, nickname));
    } catch (const std::exception& e) {
      done->set_value(err(std::string(action == HostAction::Start ? "Failed to start kiosk host: "
                                                                  : "Failed to stop kiosk host: ") +
                          e.what()));
    }
  });
  try {
    return from_result(finished.get());
  } catch (const std::future_error&) {
    return simple_answer(false, std::string(kRuntimeNotInitialized));
  }
}

// Just after the kiosk's user closed the dialog, no desktop is shown it again for a while.
KioskServiceResponse handle_show_pairing_request(KioskPairingState& state, const AppHandleSource& app) {
  // The result is the quiet time left in milliseconds; 0 means that the dialog may open now.
  if (const std::uint64_t quiet = ask_for_pairing_dialog(state, now_ms()); quiet > 0) {
    return simple_answer(
        false, "The pairing dialog was closed on the robot; ask again in " + seconds_text(quiet) + " s");
  }
  const KioskPairingInfo info = get_kiosk_pairing_info(state);
  emit_pairing_event(app(), events::kKioskPairingOpen);
  KioskServiceResponse answer = simple_answer(true, "Pairing modal opened");
  answer.robot_name = info.robot_name;
  answer.nickname = info.nickname;
  answer.robot_type = info.robot_type;
  return answer;
}

using ActionHandler = KioskServiceResponse (*)(const std::shared_ptr<KioskPairingState>& state,
                                               const AppHandleSource& app, std::string_view peer,
                                               const KioskServiceRequest& request);

// Each action of the protocol with what answers it; its token is checked before.
struct ServedAction {
  const KioskAction* action;
  ActionHandler handle;
};

// The position in this table matters: dispatch_service_request finds an action in kKioskActions
// and uses its index here. An action added to the protocol needs its entry at the same position,
// otherwise the check below stops the build. The lambdas capture nothing, which lets them convert
// to plain function pointers.
constexpr std::array<ServedAction, kKioskActions.size()> kServedActions{{
    {&kPairAction,
     [](const std::shared_ptr<KioskPairingState>& state, const AppHandleSource& app, std::string_view peer,
        const KioskServiceRequest& request) { return handle_pair_request(*state, app, peer, request); }},
    {&kPingAction, [](const std::shared_ptr<KioskPairingState>&, const AppHandleSource&, std::string_view,
                      const KioskServiceRequest&) { return handle_ping_request(); }},
    {&kStartRobotAction,
     [](const std::shared_ptr<KioskPairingState>& state, const AppHandleSource& app, std::string_view,
        const KioskServiceRequest&) { return handle_host_request(*state, app, HostAction::Start); }},
    {&kStopRobotAction,
     [](const std::shared_ptr<KioskPairingState>& state, const AppHandleSource& app, std::string_view,
        const KioskServiceRequest&) { return handle_host_request(*state, app, HostAction::Stop); }},
    {&kRobotStatusAction,
     [](const std::shared_ptr<KioskPairingState>& state, const AppHandleSource& app, std::string_view,
        const KioskServiceRequest&) { return handle_host_request(*state, app, HostAction::Status); }},
    {&kShowPairingAction,
     [](const std::shared_ptr<KioskPairingState>& state, const AppHandleSource& app, std::string_view,
        const KioskServiceRequest&) { return handle_show_pairing_request(*state, app); }},
    {&kDownloadModelAction,
     [](const std::shared_ptr<KioskPairingState>& state, const AppHandleSource&, std::string_view,
        const KioskServiceRequest& request) { return handle_download_model_request(state, request); }},
}};

// Every action of the protocol is served, in the protocol's order.
constexpr bool serves_every_action() {
  for (std::size_t i = 0; i < kKioskActions.size(); ++i) {
    // Names are compared rather than addresses, since the constants named in the table need not be
    // the same objects as the protocol's array elements. An entry left out at the end has a null
    // action, and reading through it is no constant expression, so that fails to compile too.
    if (kServedActions[i].action->name != kKioskActions[i].name) return false;
  }
  return true;
}
static_assert(serves_every_action());

}  // namespace

std::string pairing_paused_message(std::string_view peer) {
  return "Pairing is paused on the robot after wrong codes from the network; on its screen pick this "
         "desktop's address, " +
         std::string(peer) + ", and enter the new code";
}

// Runs on the service thread for quick actions and on a worker for long ones, so handlers can run
// at the same time and have to lock what they share. An unknown action is refused before its token
// is looked at.
KioskServiceResponse dispatch_service_request(const std::shared_ptr<KioskPairingState>& state,
                                              const AppHandleSource& app, std::string_view peer,
                                              const KioskServiceRequest& request) {
  const KioskAction* action = find_kiosk_action(request.action);
  if (action == nullptr) return simple_answer(false, "Unsupported action");
  if (action->needs_token) {
    if (auto refused = refuse_token(*state, request)) return *refused;
  }
  // The distance from the start of kKioskActions is the index: the third action gives 2 and so
  // picks kServedActions[2].
  const auto served = static_cast<std::size_t>(action - kKioskActions.data());
  return kServedActions[served].handle(state, app, peer, request);
}

namespace {

// An unknown action counts as quick, so its refusal is written by the service thread without a
// trip through a worker.
bool takes_long(const KioskServiceRequest& request) {
  const KioskAction* action = find_kiosk_action(request.action);
  return action != nullptr && action->takes_long;
}

// Lines about failed connections: a few in each interval are printed, the others counted and
// told in one line when the interval is over (or when the service stops).
class FailureLines {
 public:
  explicit FailureLines(std::chrono::milliseconds interval) : interval_(interval) {}
  FailureLines(const FailureLines&) = delete;
  FailureLines& operator=(const FailureLines&) = delete;
  // The loop's threads are joined before its members are destroyed, so the last count is complete
  // when it is printed.
  ~FailureLines() { tell_unprinted(); }

  void report(std::string_view line, net::Clock::time_point now) {
    // Rolling first puts a line that comes after the end of an interval into the new one, with a
    // fresh allowance.
    roll(now);
    if (printed_ < kFailureLinesPerInterval) {
      ++printed_;
      platform::err_line(line);
    } else {
      ++unprinted_;
    }
  }
  // Starts a new interval when the current one is over.
  void roll(net::Clock::time_point now) {
    if (now < interval_end_) return;
    tell_unprinted();
    printed_ = 0;
    // The new interval runs from this call, not from the end of the old one. With an interval of
    // 10 s that ended at second 10, a call at second 17 opens one that lasts until second 27.
    interval_end_ = now + interval_;
  }
  // When the line of the unprinted ones is due; nullopt while there are none.
  [[nodiscard]] std::optional<net::Clock::time_point> due() const {
    // With nothing held back there is no moment to wake for, which lets the loop sleep on when it
    // has no other deadline.
    if (unprinted_ == 0) return std::nullopt;
    return interval_end_;
  }

 private:
  void tell_unprinted() {
    if (unprinted_ == 0) return;
    platform::err_line("Pairing service: " + std::to_string(unprinted_) +
                       " more failed connections were not printed");
    unprinted_ = 0;
  }

  std::chrono::milliseconds interval_;
  net::Clock::time_point interval_end_{};
  std::size_t printed_ = 0;
  std::size_t unprinted_ = 0;
};

// Room for the connections the service may hold: the soft limit of open descriptors is raised
// toward the hard one when it is lower than that needs, and some are kept for the rest of the
// program.
std::size_t room_for_connections(std::size_t wanted) {
  constexpr rlim_t kKeptForTheProgram = 256;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + kKeptForTheProgram;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    // When raising fails, limit keeps its old values, so the result below follows from what is
    // really in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  return limit.rlim_cur > 2 * kKeptForTheProgram
             ? static_cast<std::size_t>(limit.rlim_cur - kKeptForTheProgram)
             : std::max<std::size_t>(1, wanted / 8);
}

constexpr std::chrono::milliseconds kAcceptPause{50};
constexpr std::chrono::seconds kDropLineInterval{1};
// Bounds one round of accepting, so that a rush of new connections does not keep the loop from the
// ones it has. Those left over are reported again by the next epoll_wait.
constexpr std::size_t kAcceptsPerWake = 64;
constexpr std::size_t kReadChunk = 4096;

}  // namespace

// The service thread's loop over the listener and every connection, and the workers.
class ServiceLoop {
 public:
  ServiceLoop(net::UniqueFd listener, std::shared_ptr<KioskPairingState> state, AppHandleSource app,
              const PairingNetworkOptions& options)
      : listener_(std::move(listener)),
        state_(std::move(state)),
        app_(std::move(app)),
        request_deadline_(options.request_deadline),
        max_connections_(room_for_connections(std::max<std::size_t>(1, options.max_connections))),
        max_per_peer_(std::max<std::size_t>(1, options.max_connections_per_peer)),
        failures_(options.failure_line_interval),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // Checked before any thread exists, so throwing here leaves nothing to join.
    if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "pairing service loop");
    watch(listener_.get(), EPOLLIN, EPOLL_CTL_ADD);
    watch(wake_.get(), EPOLLIN, EPOLL_CTL_ADD);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
      workers_.emplace_back([this] { work(); });
    }
    // Started last, once the descriptors are watched and the workers exist, because the loop uses
    // both from its first pass.
    thread_ = std::thread([this] { run(); });
  }

  // The service thread ends first, so no new job can arrive afterwards. Jobs still queued are then
  // discarded, while one already running is waited for, so destruction can last as long as that
  // job does. Connections still open are closed unanswered.
  ~ServiceLoop() {
    stopping_ = true;
    // The loop may be sleeping with no timeout, so setting the flag alone would not be noticed.
    poke();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.clear();
      // Set under the mutex, so that a worker between its check and its sleep cannot miss the
      // notification.
      workers_stopping_ = true;
    }
    jobs_changed_.notify_all();
    for (auto& worker : workers_) worker.join();
  }
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

 private:
  // A quick request goes from Reading to Writing; a long one passes through Working, in which the
  // connection has no deadline and is not in the epoll set.
  enum class Phase { Reading, Working, Writing };
  using Deadline = std::tuple<net::Clock::time_point, std::uint64_t, int>;  // moment, serial, fd
  struct Connection {
    net::UniqueFd fd;
    std::string peer;
    std::string bytes;  // the request read so far, then the answer being written
    std::size_t written = 0;
    Phase phase = Phase::Reading;
    // Tells connections apart when the system gives a closed connection's descriptor number to a
    // new one. It grows with each accept, so it also gives the order of arrival.
    std::uint64_t serial = 0;
    // A copy of this connection's entry in deadlines_, needed to find and erase that entry.
    std::optional<Deadline> deadline;
  };
  // Holds copies of what a worker needs, so a worker never touches a Connection.
  struct Job {
    int fd;
    std::uint64_t serial;
    std::string peer;
    KioskServiceRequest request;
  };
  struct Finished {
    int fd;
    std::uint64_t serial;
    std::optional<std::string> answer;  // nullopt: close without one
  };

  // Without EPOLLET the watch is level triggered: what is left unread or unaccepted is reported
  // again. The descriptor travels in the event and is looked up when the event is handled.
  void watch(int fd, std::uint32_t events, int operation) const {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    (void)::epoll_ctl(epoll_.get(), operation, fd, &event);
  }

  // Wakes epoll_wait from another thread. Several pokes can add up to one wake, so take_finished
  // takes all the waiting results at once.
  void poke() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::vector<epoll_event> events(256);
    while (!stopping_) {
      // On an error such as EINTR this is -1, the event loop below does nothing, and the deadlines
      // are still looked after.
      const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms());
      const auto now = net::Clock::now();
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listener_.get()) {
          accept_waiting(now);
        } else if (fd == wake_.get()) {
          // The counter is cleared before the results are taken. A worker that adds one after that
          // pokes again, so no result is left without a wake; in the other order its poke could be
          // swallowed.
          std::uint64_t count = 0;
          (void)!::read(wake_.get(), &count, sizeof count);
          // The lookup in the next branch matters because an earlier event of the same batch may
          // have closed a connection whose event is still to come.
          take_finished(now);
        } else if (const auto found = connections_.find(fd); found != connections_.end()) {
          if (found->second.phase == Phase::Reading)
            read_from(found->second, now);
          else if (found->second.phase == Phase::Writing)
            write_to(found->second, now);
        }
      }
      // The clock is read again, since requests served in this batch may have taken noticeable
      // time.
      expire(net::Clock::now());
      if (accept_paused_ && net::Clock::now() >= accept_resumes_at_) {
        accept_paused_ = false;
        watch(listener_.get(), EPOLLIN, EPOLL_CTL_ADD);
      }
      failures_.roll(net::Clock::now());
    }
  }

  // Milliseconds until the next deadline, the next line of unprinted failures or the end of a
  // pause of the listener; -1 when nothing is due.
  int wait_ms() const {
    std::optional<net::Clock::time_point> next;
    const auto sooner = [&](net::Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!deadlines_.empty()) sooner(std::get<0>(*deadlines_.begin()));
    if (auto due = failures_.due()) sooner(*due);
    if (accept_paused_) sooner(accept_resumes_at_);
    if (!next) return -1;
    // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline is
    // reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - net::Clock::now()).count();
    // A deadline 5 ms past gives -5, which epoll_wait would take as no timeout at all, so it
    // becomes 0. The upper bound keeps the value within int; waking early only means computing the
    // wait again.
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }

  void accept_waiting(net::Clock::time_point now) {
    for (std::size_t i = 0; i < kAcceptsPerWake; ++i) {
      sockaddr_in peer_address{};
      socklen_t length = sizeof peer_address;
      net::UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer_address),  // NOLINT
                                 &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        const int error = errno;
        // These concern a single call or a single connection that went away, so the next one is
        // tried at once.
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        failures_.report("Pairing service accept error: " + platform::os_error(error), now);
        // Out of descriptors: a connection waiting for its line makes room (as for the limit), or
        // the listener rests a moment.
        if ((error == EMFILE || error == ENFILE) && drop_for_room(now)) continue;
        // The waiting connection keeps the listener readable, so leaving it in the epoll set would
        // wake the loop without pause. run() puts it back when the rest is over.
        accept_paused_ = true;
        accept_resumes_at_ = now + kAcceptPause;
        watch(listener_.get(), 0, EPOLL_CTL_DEL);
        return;
      }
      net::Endpoint endpoint;
      endpoint.address = peer_address;
      std::string peer = endpoint.host_text();
      if (const auto held = per_peer_.find(peer);
          held != per_peer_.end() && held->second.held >= max_per_peer_) {
        continue;  // beyond its share: closed unanswered
      }
      // When no connection is waiting for its line, nothing can be dropped and the new one is
      // closed as fd goes out of scope. Requests being worked on or answered are not sacrificed.
      if (connections_.size() >= max_connections_ && !drop_for_room(now)) continue;
      const int raw = fd.get();
      Connection& c = connections_[raw];
      c.fd = std::move(fd);
      c.peer = std::move(peer);
      c.serial = ++serial_;
      // hold and set_deadline record the peer, serial and descriptor, so all three are filled in
      // before.
      hold(c);
      set_deadline(c, now + request_deadline_);
      // Comes before read_from, because a whole line may already be there and the later steps
      // change or remove this registration. read_from can also close the connection, so c is not
      // used after it.
      watch(raw, EPOLLIN, EPOLL_CTL_ADD);
      read_from(c, now);  // the line is often there already
    }
  }

  // Keeps at most one entry per connection, with nullopt taking it away. The entry contains the
  // descriptor number, so this has to run while c.fd still holds it.
  void set_deadline(Connection& c, std::optional<net::Clock::time_point> moment) {
    if (c.deadline) deadlines_.erase(*c.deadline);
    c.deadline.reset();
    if (moment) {
      c.deadline = Deadline{*moment, c.serial, c.fd.get()};
      deadlines_.insert(*c.deadline);
    }
  }

  // Counts the new connection, waiting for its line, against its peer.
  void hold(const Connection& c) {
    PeerHold& peer = per_peer_[c.peer];
    // The set is ordered by the count, so the old pair goes out before the count changes. A peer's
    // third connection turns {2, peer} into {3, peer}; for a new peer there is nothing to erase.
    peers_by_held_.erase({peer.held, c.peer});
    ++peer.held;
    peers_by_held_.emplace(peer.held, c.peer);
    peer.reading.emplace(c.serial, c.fd.get());
  }

  // The connection no longer waits for its line, so it is not dropped to make room.
  void stop_reading(const Connection& c) {
    // Only the waiting list changes. The connection still counts toward its peer's share until it
    // is closed.
    if (const auto peer = per_peer_.find(c.peer); peer != per_peer_.end()) {
      peer->second.reading.erase({c.serial, c.fd.get()});
    }
  }

  // Makes room for a connection: ends the one that has waited longest for its line among those of
  // the peer that holds the most, never the only one of a peer, so that a crowd of connections
  // from a few addresses cannot push out a desktop that connected alone and sends its line late.
  // Only when every peer holds one does the longest waiting of all go. False when none waits.
  bool drop_for_room(net::Clock::time_point now) {
    // Walks from the highest count down and stops at the first peer with one connection. With 5
    // held by one address and 1 by another, the first loses its oldest waiting connection, whose
    // serial is the lowest in reading.
    for (auto most = peers_by_held_.rbegin(); most != peers_by_held_.rend() && most->first > 1; ++most) {
      const auto& reading = per_peer_.find(most->second)->second.reading;
      if (reading.empty()) continue;
      // Closing changes peers_by_held_ and the reading set, so the walk ends here and does not
      // touch its iterators again.
      drop(connections_.at(reading.begin()->second), now);
      return true;
    }
    // Also reached when peers with several connections have none waiting for a line. Deadlines of
    // answers being written are in this set too, hence the check of the phase. Every request gets
    // the same time, so the earliest reading deadline belongs to the one that waited longest.
    for (const auto& [moment, serial, fd] : deadlines_) {
      const auto found = connections_.find(fd);
      if (found != connections_.end() && found->second.phase == Phase::Reading) {
        drop(found->second, now);
        return true;
      }
    }
    return false;
  }

  // A connection dropped to make room is told on standard error, one line a second at the most,
  // with the drops since the last line, so that a crowd cannot flood the log with them.
  void drop(Connection& c, net::Clock::time_point now) {
    // Counted before the line is printed, so the number includes this drop. After a line that told
    // 1, another 39 drops within the second are only counted, and the next one after it tells 40.
    ++drops_untold_;
    if (now >= next_drop_line_) {
      platform::err_line("Pairing service: at its limit of " + std::to_string(max_connections_) +
                         " connections, dropped the longest-waiting connection of " +
                         platform::escaped(c.peer) + " (" + std::to_string(drops_untold_) +
                         " dropped since the last such line)");
      drops_untold_ = 0;
      next_drop_line_ = now + kDropLineInterval;
    }
    close(c);
  }

  // Takes the connection out of every table and then destroys it, so a reference to it is dead
  // afterwards and callers return at once. The deadline goes first and the map entry last, since
  // the steps between still read the peer, serial and descriptor.
  void close(Connection& c) {
    set_deadline(c, std::nullopt);
    if (const auto peer = per_peer_.find(c.peer); peer != per_peer_.end()) {
      peer->second.reading.erase({c.serial, c.fd.get()});
      peers_by_held_.erase({peer->second.held, c.peer});
      if (--peer->second.held == 0) {
        // The entry goes with the peer's last connection, so the map does not grow with every
        // address ever seen.
        per_peer_.erase(peer);
      } else {
        peers_by_held_.emplace(peer->second.held, c.peer);
      }
    }
    connections_.erase(c.fd.get());  // closes the descriptor, which leaves the epoll set with it
  }

  void fail(Connection& c, std::string_view cause, net::Clock::time_point now) {
    failures_.report("Failed to read service request: " + std::string(cause), now);
    close(c);
  }

  void read_from(Connection& c, net::Clock::time_point now) {
    char chunk[kReadChunk];
    for (;;) {
      // Never 0 here, since a full buffer without a newline has already failed below. A recv for 0
      // bytes would return 0 and pass for the end of the stream.
      const std::size_t room = kMaxRequestBytes - c.bytes.size();
      const ssize_t n = ::recv(c.fd.get(), chunk, std::min(sizeof chunk, room), 0);
      if (n > 0) {
        const std::size_t before = c.bytes.size();
        c.bytes.append(chunk, static_cast<std::size_t>(n));
        // Only the new bytes are searched, as the earlier ones held no newline. The search comes
        // before the length check, so a line that fills the limit exactly with its newline is
        // still accepted.
        if (const auto end = c.bytes.find('\n', before); end != std::string::npos) {
          // Bytes after the newline are discarded: a connection carries one request.
          c.bytes.resize(end + 1);
          return got_line(c, now);
        }
        if (c.bytes.size() >= kMaxRequestBytes) return fail(c, "line too long", now);
        continue;
      }
      if (n == 0) return got_line(c, now);  // the end of the stream ends the line
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return fail(c, platform::os_error(errno), now);
    }
  }

  // Invalid UTF-8 closes the connection without an answer, whereas a line that does not parse is
  // answered with "Invalid request". The connection may be closed by the time this returns.
  void got_line(Connection& c, net::Clock::time_point now) {
    stop_reading(c);
    if (!utf8::is_valid(c.bytes)) return fail(c, "stream did not contain valid UTF-8", now);
    auto request = parse_request_line(c.bytes);
    if (request && takes_long(*request)) {
      c.phase = Phase::Working;
      set_deadline(c, std::nullopt);
      // Removed rather than watched for nothing, because epoll reports hang-ups and errors even
      // with an empty event mask, and no branch of run() handles them while a worker is busy.
      watch(c.fd.get(), 0, EPOLL_CTL_DEL);
      {
        std::lock_guard lock(jobs_mutex_);
        // The serial goes along with the descriptor, so that the result can be matched to this
        // very connection.
        jobs_.push_back(Job{c.fd.get(), c.serial, c.peer, std::move(*request)});
      }
      jobs_changed_.notify_one();
      return;
    }
    KioskServiceResponse answer = simple_answer(false, "Invalid request");
    try {
      if (request) answer = dispatch_service_request(state_, app_, c.peer, *request);
    } catch (const std::exception& e) {
      platform::err_line(std::string("Failed to serve a pairing service request: ") + e.what());
      // An exception costs only this connection, which is closed unanswered; the service thread
      // goes on with the others.
      return close(c);
    }
    start_writing(c, response_line(answer), now, false);
  }

  // Sends at once, and only an answer the socket does not take whole gets a deadline and waits for
  // EPOLLOUT. watched_again is true after a worker's job, when the descriptor has left the epoll
  // set and must be added, not modified.
  void start_writing(Connection& c, std::string answer, net::Clock::time_point now, bool watched_again) {
    c.phase = Phase::Writing;
    c.bytes = std::move(answer);
    c.written = 0;
    set_deadline(c, std::nullopt);
    // False means that write_some has closed the connection, so c must not be touched again.
    if (!write_some(c)) return;
    set_deadline(c, now + kAnswerWriteTimeout);
    watch(c.fd.get(), EPOLLOUT, watched_again ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
  }

  void write_to(Connection& c, net::Clock::time_point /*now*/) { (void)write_some(c); }

  // Writes what the socket takes; true while some of the answer is left. A finished answer, or one
  // the peer does not take, closes the connection (a failure to write is ignored).
  bool write_some(Connection& c) {
    while (c.written < c.bytes.size()) {
      // MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising
      // SIGPIPE, which by default ends the process.
      const ssize_t n =
          ::send(c.fd.get(), c.bytes.data() + c.written, c.bytes.size() - c.written, MSG_NOSIGNAL);
      if (n > 0) {
        c.written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      break;
    }
    close(c);
    return false;
  }

  // Each pass removes the first deadline, directly or through close, so the loop ends. A request
  // that came too late is reported, while an answer the peer did not read in time is closed
  // silently.
  void expire(net::Clock::time_point now) {
    while (!deadlines_.empty() && std::get<0>(*deadlines_.begin()) <= now) {
      const auto found = connections_.find(std::get<2>(*deadlines_.begin()));
      if (found == connections_.end()) {
        deadlines_.erase(deadlines_.begin());
        continue;
      }
      if (found->second.phase == Phase::Reading) {
        fail(found->second, "timed out", now);
      } else {
        close(found->second);
      }
    }
  }

  void take_finished(net::Clock::time_point now) {
    std::vector<Finished> finished;
    {
      std::lock_guard lock(jobs_mutex_);
      // Swapped out under the lock and handled after it, so workers are not held up while answers
      // are sent.
      finished.swap(finished_);
    }
    for (auto& done : finished) {
      const auto found = connections_.find(done.fd);
      // A descriptor number alone can belong to a later connection, so the serial has to match as
      // well before an answer is sent.
      if (found == connections_.end() || found->second.serial != done.serial) continue;
      if (!done.answer) {
        close(found->second);
        continue;
      }
      start_writing(found->second, std::move(*done.answer), now, true);
    }
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobs_mutex_);
        jobs_changed_.wait(lock, [this] { return workers_stopping_ || !jobs_.empty(); });
        // Checked before the queue, so a worker leaves at shutdown whether or not jobs remain.
        if (workers_stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Starts without an answer. If the handler throws, this empty result is still handed back so
      // that the connection gets closed; in Working it has no deadline that would end it.
      Finished done{job.fd, job.serial, std::nullopt};
      try {
        done.answer = response_line(dispatch_service_request(state_, app_, job.peer, job.request));
      } catch (const std::exception& e) {
        platform::err_line(std::string("Failed to serve a pairing service request: ") + e.what());
      }
      {
        std::lock_guard lock(jobs_mutex_);
        finished_.push_back(std::move(done));
      }
      // After the result is in the queue, so that the woken loop finds it there.
      poke();
    }
  }

  net::UniqueFd listener_;
  std::shared_ptr<KioskPairingState> state_;
  AppHandleSource app_;
  std::chrono::milliseconds request_deadline_;
  std::size_t max_connections_;
  std::size_t max_per_peer_;
  FailureLines failures_;
  net::Clock::time_point next_drop_line_{};
  std::size_t drops_untold_ = 0;
  net::UniqueFd epoll_;
  net::UniqueFd wake_;

  // The service thread's own.
  std::unordered_map<int, Connection> connections_;
  // Per peer address: its connections, and those waiting for their line in the order they came.
  struct PeerHold {
    std::size_t held = 0;
    std::set<std::pair<std::uint64_t, int>> reading;  // serial, descriptor
  };
  std::map<std::string, PeerHold, std::less<>> per_peer_;
  // The held counts of per_peer_ once more, sorted for drop_for_room. hold and close change both
  // together, and an entry that differed would no longer be found for erasing.
  std::set<std::pair<std::size_t, std::string>> peers_by_held_;
  std::set<Deadline> deadlines_;
  std::uint64_t serial_ = 0;
  bool accept_paused_ = false;
  net::Clock::time_point accept_resumes_at_{};

  // Shared with the workers.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::deque<Job> jobs_;
  std::vector<Finished> finished_;
  // Guarded by jobs_mutex_ for the workers' wait; the service thread has its own flag, stopping_,
  // which is atomic because it is read without a lock.
  bool workers_stopping_ = false;

  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

PairingNetwork::PairingNetwork(net::UniqueFd discovery, net::UniqueFd service,
                               std::shared_ptr<KioskPairingState> state, AppHandleSource app,
                               const PairingNetworkOptions& options)
    : discovery_(std::move(discovery)), state_(std::move(state)), app_(std::move(app)) {
  // Asked of the socket before it is moved into the loop, which gives the actual port even when
  // the system chose it.
  if (auto local = net::local_endpoint(service.get())) service_port_ = local->port();
  {
    std::lock_guard lock(state_->mutex);
    // The callbacks hold their own copy of the app source rather than this object, and do nothing
    // while there is no app. They are set before the threads start, so the first request already
    // finds them.
    state_->code_changed = [app = app_] {
      if (AppHandle* handle = app(); handle != nullptr) {
        handle->emit(events::kKioskPairingCodeChanged, {});
      }
    };
    state_->pairing_paused_changed = [app = app_] {
      if (AppHandle* handle = app(); handle != nullptr) {
        handle->emit(events::kKioskPairingPaused, {});
      }
    };
  }
  service_ = std::make_unique<ServiceLoop>(std::move(service), state_, app_, options);
  discovery_thread_ = std::thread([this] { run_discovery_loop(); });
}

// Both threads are ended before the callbacks are cleared, so no request is being served without
// them. The discovery thread sees the flag after its current wait, and the service loop may still
// wait for a running job.
PairingNetwork::~PairingNetwork() {
  stopping_ = true;
  if (discovery_thread_.joinable()) discovery_thread_.join();
  service_.reset();
  std::lock_guard lock(state_->mutex);
  state_->code_changed = nullptr;
  state_->pairing_paused_changed = nullptr;
}

void PairingNetwork::run_discovery_loop() {
  while (!stopping_) {
    auto ready = net::wait_readable(discovery_.get(), kDiscoveryPeriod);
    if (!ready || !*ready) continue;
    auto received = net::receive_datagram(discovery_.get(), kDatagramBufferBytes);
    if (!received) {
      platform::err_line("Pairing discovery error: " + received.error());
      continue;
    }
    // Other datagrams are ignored without an answer or a log line.
    if (!*received || !is_discovery_request((*received)->bytes)) continue;
    // Read anew for each request, so a changed nickname shows in the next reply.
    const KioskPairingInfo info = get_kiosk_pairing_info(*state_);
    const DiscoveredKioskRobot reply{"", info.robot_name, info.nickname, info.robot_type, info.service_port};
    (void)net::send_datagram(discovery_.get(), json::to_string(reply), (*received)->from);
  }
}

// Has three outcomes: a network, an error text, or a successful result holding a null pointer when
// the network was already started. A caller has to check the pointer as well as the result.
Expected<std::shared_ptr<PairingNetwork>> start_pairing_network(
    const std::shared_ptr<KioskPairingState>& state, AppHandleSource app, PairingNetworkOptions options) {
  {
    std::lock_guard lock(state->mutex);
    if (state->network_started) return std::shared_ptr<PairingNetwork>();
    // Set under the same lock as the check, so of two simultaneous callers only one goes on to
    // bind the sockets.
    state->network_started = true;
    keep_guess_limits(*state);
  }
  auto discovery = net::bind_udp(options.discovery);
  if (!discovery) return err("Failed to bind pairing discovery socket: " + discovery.error());
  if (auto nonblocking = net::set_nonblocking(discovery->get()); !nonblocking) {
    return err("Failed to set nonblocking on discovery socket: " + nonblocking.error());
  }
  auto service = net::listen_tcp(options.service);
  if (!service) return err("Failed to bind pairing service socket: " + service.error());
  // accept_waiting calls accept until it reports EAGAIN; on a blocking socket the last call would
  // stop the whole service thread.
  if (auto nonblocking = net::set_nonblocking(service->get()); !nonblocking) {
    return err("Failed to set nonblocking on service socket: " + nonblocking.error());
  }
  return std::make_shared<PairingNetwork>(std::move(discovery).value(), std::move(service).value(), state,
                                          std::move(app), options);
}

}  // namespace quorin::kiosk
