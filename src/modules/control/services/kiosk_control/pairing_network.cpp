#include "modules/control/services/kiosk_control/pairing_network.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "database/database.hpp"
#include "main/json/json.hpp"
#include "main/platform/console.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"
#include "modules/control/services/kiosk_control/model_download_queue.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"
#include "modules/robot/services/robot_service.hpp"
#include "services/directory/text.hpp"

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
                                         const KioskServiceRequest& request) {
  if (!request.code) return simple_answer(false, "Missing pairing code");
  const std::string_view code = robot_service::trim_unicode_white_space(*request.code);
  std::lock_guard lock(state.mutex);
  auto token = pair_with_code(state, code, now_ms());
  if (!token) return simple_answer(false, "Invalid pairing code");
  emit_pairing_event(app(), "kiosk-pairing-close");
  KioskServiceResponse answer = simple_answer(true, "Pairing successful");
  answer.token = std::move(*token);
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
      return simple_answer(
          true, kiosk_host_service::is_kiosk_host_active(*table, nickname) ? "started" : "stopped");
    case HostAction::Stop:
      return from_result(kiosk_host_service::stop_kiosk_host_process(
          *app, db::open_connection(app->states().try_get<db::DatabaseManager>()), *table, nickname));
    case HostAction::Start: {
      // The start runs on the async runtime; this thread waits for it.
      auto done = std::make_shared<std::promise<Expected<std::string>>>();
      auto finished = done->get_future();
      app->runtime().spawn([app, table, nickname, done] {
        try {
          done->set_value(kiosk_host_service::start_kiosk_host_process(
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

KioskServiceResponse handle_show_pairing_request(KioskPairingState& state, const AppHandleSource& app) {
  const KioskPairingInfo info = get_kiosk_pairing_info(state);
  emit_pairing_event(app(), "kiosk-pairing-open");
  KioskServiceResponse answer = simple_answer(true, "Pairing modal opened");
  answer.robot_name = info.robot_name;
  answer.nickname = info.nickname;
  answer.robot_type = info.robot_type;
  return answer;
}

}  // namespace

KioskServiceResponse dispatch_service_request(const std::shared_ptr<KioskPairingState>& state,
                                              const AppHandleSource& app,
                                              const KioskServiceRequest& request) {
  const std::string& action = request.action;
  if (action == "pair") return handle_pair_request(*state, app, request);
  if (action == "ping") return handle_ping_request(*state, request);
  if (action == "stop_robot") return handle_host_request(*state, app, request, HostAction::Stop);
  if (action == "start_robot") return handle_host_request(*state, app, request, HostAction::Start);
  if (action == "robot_status") return handle_host_request(*state, app, request, HostAction::Status);
  if (action == "show_pairing") return handle_show_pairing_request(*state, app);
  if (action == "download_model") return handle_download_model_request(state, request);
  return simple_answer(false, "Unsupported action");
}

void handle_service_connection(net::UniqueFd connection, const std::shared_ptr<KioskPairingState>& state,
                               const AppHandleSource& app) {
  auto line = net::read_line(connection.get(), net::Clock::now() + kRequestDeadline, kMaxRequestBytes);
  if (line && !text::is_valid_utf8(*line)) line = err("stream did not contain valid UTF-8");
  if (!line) {
    console::err_line("Failed to read service request: " + line.error());
    return;
  }
  KioskServiceResponse answer = simple_answer(false, "Invalid request");
  if (auto request = parse_request_line(*line)) answer = dispatch_service_request(state, app, *request);
  (void)net::set_write_timeout(connection.get(), kAnswerWriteTimeout);
  (void)net::send_all(connection.get(), response_line(answer));
}

PairingNetwork::PairingNetwork(net::UniqueFd discovery, net::UniqueFd service,
                               std::shared_ptr<KioskPairingState> state, AppHandleSource app)
    : discovery_(std::move(discovery)),
      service_(std::move(service)),
      state_(std::move(state)),
      app_(std::move(app)) {
  if (auto local = net::local_endpoint(discovery_.get())) discovery_port_ = local->port();
  if (auto local = net::local_endpoint(service_.get())) service_port_ = local->port();
  discovery_thread_ = std::thread([this] { run_discovery_loop(); });
  service_thread_ = std::thread([this] { run_service_loop(); });
}

PairingNetwork::~PairingNetwork() {
  stopping_ = true;
  if (discovery_thread_.joinable()) discovery_thread_.join();
  if (service_thread_.joinable()) service_thread_.join();
}

void PairingNetwork::run_discovery_loop() {
  while (!stopping_) {
    auto ready = net::wait_readable(discovery_.get(), kDiscoveryPeriod);
    if (!ready || !*ready) continue;
    auto received = net::receive_datagram(discovery_.get(), kDatagramBufferBytes);
    if (!received) {
      console::err_line("Pairing discovery error: " + received.error());
      continue;
    }
    if (!*received || !is_discovery_request((*received)->bytes)) continue;
    const KioskPairingInfo info = get_kiosk_pairing_info(*state_);
    const DiscoveredKioskRobot reply{"", info.robot_name, info.nickname, info.robot_type, info.service_port};
    (void)net::send_datagram(discovery_.get(), json::to_string(reply), (*received)->from);
  }
}

void PairingNetwork::run_service_loop() {
  while (!stopping_) {
    auto ready = net::wait_readable(service_.get(), kServicePeriod);
    if (!ready || !*ready) continue;
    auto accepted = net::accept_connection(service_.get());
    if (!accepted) {
      console::err_line("Pairing service accept error: " + accepted.error());
      continue;
    }
    if (*accepted) handle_service_connection(std::move(**accepted), state_, app_);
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
                                          std::move(app));
}

}  // namespace quorin::kiosk
