#include "modules/control/services/kiosk_control/pairing_network.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/json/json.hpp"
#include "core/platform/console.hpp"
#include "core/types/utf8.hpp"
#include "database/database.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"
#include "modules/control/services/kiosk_control/model_download_queue.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"

namespace quorin::kiosk {

namespace {

// Both loops look at the stop flag at least this often while their socket is quiet.
constexpr std::chrono::milliseconds kDiscoveryPeriod{100};
constexpr std::chrono::milliseconds kServicePeriod{50};
constexpr std::chrono::milliseconds kAnswerWriteTimeout{2000};

constexpr std::string_view kRuntimeNotInitialized = "Kiosk runtime not initialized";
constexpr std::string_view kUnauthorized = "Unauthorized request";

void emit_pairing_event(AppHandle* app, std::string_view event) {
  if (app == nullptr) return;
  (void)app->try_emit(event, json::Value(json::Object{{"source", json::Value("desktop_pairing")}}));
}

// Whole seconds, rounded up, and at least one: "try again in 1 s" rather than "in 0 s".
std::string seconds_text(std::uint64_t ms) {
  return std::to_string(std::max<std::uint64_t>(1, (ms + 999) / 1000));
}

// The token check: the refusal, or nothing when the request is authorised.
std::optional<KioskServiceResponse> refuse_token(KioskPairingState& state,
                                                 const KioskServiceRequest& request) {
  if (!request.token) return simple_answer(false, "Missing authentication token");
  std::lock_guard lock(state.mutex);
  if (!holds_token(state, *request.token)) return simple_answer(false, std::string(kUnauthorized));
  return std::nullopt;
}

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
  std::lock_guard lock(state.mutex);
  auto attempt = pair_with_code(state, peer, code, now_ms());
  switch (attempt.outcome) {
    case PairingAttempt::Outcome::Throttled:
      // Worded so that a desktop shows it as it stands rather than as a wrong code.
      return simple_answer(false,
                           "Pairing throttled after too many wrong codes from this address; try again in " +
                               seconds_text(attempt.retry_after_ms) + " s");
    case PairingAttempt::Outcome::Paused:
      return simple_answer(false, std::string(kPairingPausedMessage));
    case PairingAttempt::Outcome::WrongCode:
      return simple_answer(false, "Invalid pairing code");
    case PairingAttempt::Outcome::Paired:
      break;
  }
  emit_pairing_event(app(), "kiosk-pairing-close");
  KioskServiceResponse answer = simple_answer(true, "Pairing successful");
  answer.token = std::move(attempt.token);
  answer.robot_name = state.robot_name;
  answer.nickname = state.nickname;
  answer.robot_type = state.robot_type;
  return answer;
}

KioskServiceResponse handle_ping_request(KioskPairingState& state, const KioskServiceRequest& request) {
  if (auto refused = refuse_token(state, request)) return *refused;
  return simple_answer(true, "Robot reachable");
}

enum class HostAction { Start, Stop, Status };

KioskServiceResponse handle_host_request(KioskPairingState& state, const AppHandleSource& source,
                                         const KioskServiceRequest& request, HostAction action) {
  if (auto refused = refuse_token(state, request)) return *refused;
  const std::string nickname = kiosk_nickname(state);
  AppHandle* app = source();
  if (app == nullptr) return simple_answer(false, std::string(kRuntimeNotInitialized));
  auto table = app->states().try_get<KioskHostProcess>();
  if (!table) return simple_answer(false, std::string(kRuntimeNotInitialized));

  switch (action) {
    case HostAction::Status:
      return simple_answer(true, kiosk::is_kiosk_host_active(*table, nickname) ? "started" : "stopped");
    case HostAction::Stop:
      return from_result(kiosk::stop_kiosk_host_process(
          *app, db::open_connection(app->states().try_get<db::DatabaseManager>()), *table, nickname));
    case HostAction::Start: {
      // The start runs on the async runtime; this thread waits for it.
      auto done = std::make_shared<std::promise<Expected<std::string>>>();
      auto finished = done->get_future();
      app->runtime().spawn([app, table, nickname, done] {
        try {
          done->set_value(kiosk::start_kiosk_host_process(
              *app, db::open_connection(app->states().try_get<db::DatabaseManager>()), table, nickname));
        } catch (const std::exception& e) {
          done->set_value(err(std::string("Failed to start kiosk host: ") + e.what()));
        }
      });
      try {
        return from_result(finished.get());
      } catch (const std::future_error&) {
        return simple_answer(false, std::string(kRuntimeNotInitialized));
      }
    }
  }
  return simple_answer(false, "Unsupported action");
}

// Just after the kiosk's user closed the dialog, no desktop is shown it again for a while.
KioskServiceResponse handle_show_pairing_request(KioskPairingState& state, const AppHandleSource& app) {
  if (const std::uint64_t quiet = ask_for_pairing_dialog(state, now_ms()); quiet > 0) {
    return simple_answer(
        false, "The pairing dialog was closed on the robot; ask again in " + seconds_text(quiet) + " s");
  }
  const KioskPairingInfo info = get_kiosk_pairing_info(state);
  emit_pairing_event(app(), "kiosk-pairing-open");
  KioskServiceResponse answer = simple_answer(true, "Pairing modal opened");
  answer.robot_name = info.robot_name;
  answer.nickname = info.nickname;
  answer.robot_type = info.robot_type;
  return answer;
}

}  // namespace

// The connections being served, per peer address and in all, and their descriptors, so that a
// stop can end them. A connection thread gives its slot back before it closes its descriptor,
// so a descriptor held here is always the connection's own.
class ConnectionSlots {
 public:
  ConnectionSlots(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}

  // Waits until fewer than the limit are served, at most the time given; false while all are taken.
  bool wait_for_room(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return fds_.size() < total_; });
  }

  // False when the peer holds its share already.
  bool take(const std::string& peer, int fd) {
    std::lock_guard lock(mutex_);
    std::size_t& held = by_peer_[peer];
    if (held >= per_peer_) {
      if (held == 0) by_peer_.erase(peer);
      return false;
    }
    ++held;
    fds_.insert(fd);
    return true;
  }

  void give_back(const std::string& peer, int fd) {
    {
      std::lock_guard lock(mutex_);
      fds_.erase(fd);
      if (const auto held = by_peer_.find(peer); held != by_peer_.end() && --held->second == 0) {
        by_peer_.erase(held);
      }
    }
    changed_.notify_all();
  }

  // Ends every connection being served and waits until each has given its slot back.
  void end_all() {
    std::unique_lock lock(mutex_);
    for (const int fd : fds_) net::shutdown_connection(fd);
    changed_.wait(lock, [this] { return fds_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t total_;
  const std::size_t per_peer_;
  std::map<std::string, std::size_t, std::less<>> by_peer_;
  std::set<int> fds_;
};

KioskServiceResponse dispatch_service_request(const std::shared_ptr<KioskPairingState>& state,
                                              const AppHandleSource& app, std::string_view peer,
                                              const KioskServiceRequest& request) {
  const std::string& action = request.action;
  if (action == "pair") return handle_pair_request(*state, app, peer, request);
  if (action == "ping") return handle_ping_request(*state, request);
  if (action == "stop_robot") return handle_host_request(*state, app, request, HostAction::Stop);
  if (action == "start_robot") return handle_host_request(*state, app, request, HostAction::Start);
  if (action == "robot_status") return handle_host_request(*state, app, request, HostAction::Status);
  if (action == "show_pairing") return handle_show_pairing_request(*state, app);
  if (action == "download_model") return handle_download_model_request(state, request);
  return simple_answer(false, "Unsupported action");
}

void handle_service_connection(int connection, std::string_view peer,
                               const std::shared_ptr<KioskPairingState>& state, const AppHandleSource& app,
                               std::chrono::milliseconds request_deadline) {
  auto line = net::read_line(connection, net::Clock::now() + request_deadline, kMaxRequestBytes);
  if (line && !utf8::is_valid(*line)) line = err("stream did not contain valid UTF-8");
  if (!line) {
    platform::err_line("Failed to read service request: " + line.error());
    return;
  }
  KioskServiceResponse answer = simple_answer(false, "Invalid request");
  if (auto request = parse_request_line(*line)) answer = dispatch_service_request(state, app, peer, *request);
  (void)net::set_write_timeout(connection, kAnswerWriteTimeout);
  (void)net::send_all(connection, response_line(answer));
}

PairingNetwork::PairingNetwork(net::UniqueFd discovery, net::UniqueFd service,
                               std::shared_ptr<KioskPairingState> state, AppHandleSource app,
                               const PairingNetworkOptions& options)
    : discovery_(std::move(discovery)),
      service_(std::move(service)),
      state_(std::move(state)),
      app_(std::move(app)),
      request_deadline_(options.request_deadline),
      slots_(std::make_shared<ConnectionSlots>(options.max_connections, options.max_connections_per_peer)) {
  if (auto local = net::local_endpoint(discovery_.get())) discovery_port_ = local->port();
  if (auto local = net::local_endpoint(service_.get())) service_port_ = local->port();
  {
    std::lock_guard lock(state_->mutex);
    state_->code_changed = [app = app_] {
      if (AppHandle* handle = app(); handle != nullptr) {
        (void)handle->try_emit(kPairingCodeChangedEvent, json::Value(json::Object{}));
      }
    };
    state_->pairing_paused_changed = [app = app_] {
      if (AppHandle* handle = app(); handle != nullptr) {
        (void)handle->try_emit(kPairingPausedEvent, json::Value(json::Object{}));
      }
    };
  }
  discovery_thread_ = std::thread([this] { run_discovery_loop(); });
  service_thread_ = std::thread([this] { run_service_loop(); });
}

PairingNetwork::~PairingNetwork() {
  stopping_ = true;
  if (discovery_thread_.joinable()) discovery_thread_.join();
  if (service_thread_.joinable()) service_thread_.join();
  slots_->end_all();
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
    if (!*received || !is_discovery_request((*received)->bytes)) continue;
    const KioskPairingInfo info = get_kiosk_pairing_info(*state_);
    const DiscoveredKioskRobot reply{"", info.robot_name, info.nickname, info.robot_type, info.service_port};
    (void)net::send_datagram(discovery_.get(), json::to_string(reply), (*received)->from);
  }
}

// While every slot is taken the listener is not looked at: new connections wait in its backlog.
void PairingNetwork::run_service_loop() {
  while (!stopping_) {
    if (!slots_->wait_for_room(kServicePeriod)) continue;
    auto ready = net::wait_readable(service_.get(), kServicePeriod);
    if (!ready || !*ready) continue;
    auto accepted = net::accept_connection(service_.get());
    if (!accepted) {
      platform::err_line("Pairing service accept error: " + accepted.error());
      std::this_thread::sleep_for(kServicePeriod);
      continue;
    }
    if (*accepted) serve(std::move(**accepted));
  }
}

void PairingNetwork::serve(net::AcceptedConnection accepted) {
  std::string peer = accepted.peer.host_text();
  const int fd = accepted.fd.get();
  // Beyond its share, the peer's connection is closed unanswered.
  if (!slots_->take(peer, fd)) return;
  try {
    std::thread([slots = slots_, state = state_, app = app_, deadline = request_deadline_, peer,
                 connection = std::move(accepted.fd)]() mutable {
      try {
        handle_service_connection(connection.get(), peer, state, app, deadline);
      } catch (const std::exception& e) {
        platform::err_line(std::string("Failed to serve a pairing service request: ") + e.what());
      }
      slots->give_back(peer, connection.get());
      connection.reset();
    }).detach();
  } catch (const std::system_error& e) {
    platform::err_line(std::string("Failed to start a pairing service connection: ") + e.what());
    slots_->give_back(peer, fd);
  }
}

Expected<std::shared_ptr<PairingNetwork>> start_pairing_network(
    const std::shared_ptr<KioskPairingState>& state, AppHandleSource app, PairingNetworkOptions options) {
  {
    std::lock_guard lock(state->mutex);
    if (state->network_started) return std::shared_ptr<PairingNetwork>();
    state->network_started = true;
  }
  auto discovery = net::bind_udp(options.discovery);
  if (!discovery) return err("Failed to bind pairing discovery socket: " + discovery.error());
  if (auto nonblocking = net::set_nonblocking(discovery->get()); !nonblocking) {
    return err("Failed to set nonblocking on discovery socket: " + nonblocking.error());
  }
  auto service = net::listen_tcp(options.service);
  if (!service) return err("Failed to bind pairing service socket: " + service.error());
  if (auto nonblocking = net::set_nonblocking(service->get()); !nonblocking) {
    return err("Failed to set nonblocking on service socket: " + nonblocking.error());
  }
  return std::make_shared<PairingNetwork>(std::move(discovery).value(), std::move(service).value(), state,
                                          std::move(app), options);
}

}  // namespace quorin::kiosk
