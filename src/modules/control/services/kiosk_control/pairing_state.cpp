#include "modules/control/services/kiosk_control/pairing_state.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/random.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"

namespace quorin::kiosk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestLength = 64;

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> bytes{};
  platform::fill_random(bytes.data(), bytes.size());
  return bytes;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

bool is_digest_entry(std::string_view entry) {
  if (!entry.starts_with(kDigestPrefix) || entry.size() != kDigestPrefix.size() + kDigestLength) return false;
  for (char c : entry.substr(kDigestPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Owner-only whatever the mode of the file it replaces (one of an older version that others
// could read among them), bounded as the process notes are, and never through a link.
Expected<json::StoredFile> pairing_state_file() {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return json::StoredFile("pairing state file", *cache, fs::path("pairing") / "pairing_state.json",
                          {0600, platform::ExistingMode::Replace, json::StoredFile::kMaxBytes});
}

Expected<std::set<std::string, std::less<>>> read_persisted_digests(bool& had_clear_tokens) {
  auto path = pairing_state_path();
  if (!path) return std::move(path).take_error();
  auto file = pairing_state_file();
  if (!file) return std::move(file).take_error();
  const std::string shown = directory::path_text(*path);
  auto text = file->read();
  if (!text) return err("Failed to read pairing state file " + shown + ": " + text.error());
  if (!*text) return std::set<std::string, std::less<>>{};
  auto persisted = json::from_str<PersistedPairingState>(**text);
  if (!persisted) return err("Failed to parse pairing state file " + shown + ": " + persisted.error());
  std::set<std::string, std::less<>> digests;
  had_clear_tokens = keep_nonblank_tokens(std::move(persisted->valid_tokens), digests);
  return digests;
}

// A moment that lies ahead of now was taken before the clock was set back; it counts as passed.
bool has_passed(std::uint64_t moment, std::uint64_t span, std::uint64_t now) {
  return moment > now || moment + span <= now;
}

// Forgets the wrong codes of all peers that left the window, and the peers whose latest failure
// is an hour old (or beyond the most remembered, the one that failed longest ago first).
void forget_old_failures(KioskPairingState& state, std::uint64_t now) {
  auto& recent = state.recent_wrong_codes;
  while (!recent.empty() && has_passed(recent.front(), kGuessWindowMs, now)) recent.pop_front();
  auto& order = state.peers_by_last_failure;
  while (!order.empty()) {
    const auto oldest = state.failures_by_peer.find(order.back());
    const bool stale =
        oldest->second.moments.empty() || has_passed(oldest->second.moments.front(), kGuessWindowMs, now);
    if (!stale && order.size() <= kMaxRememberedPeers) break;
    state.failures_by_peer.erase(oldest);
    order.pop_back();
  }
}

// Notes a failed attempt of the peer: its moments keep the latest few, newest first.
void note_failure(KioskPairingState& state, std::string_view peer, std::uint64_t now) {
  auto found = state.failures_by_peer.find(peer);
  if (found == state.failures_by_peer.end()) {
    state.peers_by_last_failure.emplace_front(peer);
    found = state.failures_by_peer.emplace(std::string(peer), KioskPairingState::PeerFailures{{}, {}}).first;
  } else {
    state.peers_by_last_failure.erase(found->second.order);
    state.peers_by_last_failure.emplace_front(peer);
  }
  found->second.order = state.peers_by_last_failure.begin();
  auto& moments = found->second.moments;
  moments.push_front(now);
  while (moments.size() > std::max(kWrongCodesPerPeer, kFailuresBeforeResumeRefusal)) moments.pop_back();
}

// How long the peer stays refused without a comparison; 0 when its code may be compared. It is
// refused while it has kWrongCodesPerPeer failures within the last minute, or, after a resume,
// kFailuresBeforeResumeRefusal failures from before the resume within the last hour.
std::uint64_t refusal_left(const KioskPairingState& state, std::string_view peer, std::uint64_t now) {
  const auto found = state.failures_by_peer.find(peer);
  if (found == state.failures_by_peer.end()) return 0;
  const auto& moments = found->second.moments;  // newest first
  std::uint64_t left = 0;
  if (moments.size() >= kWrongCodesPerPeer) {
    const std::uint64_t oldest = moments[kWrongCodesPerPeer - 1];
    if (!has_passed(oldest, kWrongCodeWindowMs, now)) left = oldest + kWrongCodeWindowMs - now;
  }
  if (state.resumed_at_ms > 0) {
    std::size_t before = 0;
    for (const std::uint64_t moment : moments) {
      if (moment > state.resumed_at_ms || has_passed(moment, kGuessWindowMs, now)) continue;
      if (++before == kFailuresBeforeResumeRefusal) {
        left = std::max(left, moment + kGuessWindowMs - now);
        break;
      }
    }
  }
  return left;
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string new_pairing_code() {
  // Rejection sampling keeps every code equally likely: 4294000000 is the largest multiple of
  // 10^6 below 2^32.
  constexpr std::uint32_t kLimit = 4294000000U;
  for (;;) {
    const auto bytes = random_bytes<4>();
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (value >= kLimit) continue;
    char code[8];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1000000U));
    return code;
  }
}

std::string new_pairing_token() {
  auto bytes = random_bytes<16>();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string h = hex(bytes.data(), bytes.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string token_digest(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());  // NOLINT
  return std::string(kDigestPrefix) + hex(digest.data(), digest.size());
}

Expected<fs::path> pairing_state_path() {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return cache;
  return *cache / "pairing" / "pairing_state.json";
}

bool keep_nonblank_tokens(std::vector<std::string> loaded, std::set<std::string, std::less<>>& digests) {
  bool had_clear = false;
  for (auto& entry : loaded) {
    if (utf8::trim_white_space(entry).empty()) continue;
    if (is_digest_entry(entry)) {
      digests.insert(std::move(entry));
    } else {
      had_clear = true;
      digests.insert(token_digest(entry));
    }
  }
  return had_clear;
}

std::shared_ptr<KioskPairingState> load_kiosk_pairing_state() {
  auto state = std::make_shared<KioskPairingState>();
  bool had_clear_tokens = false;
  auto digests = read_persisted_digests(had_clear_tokens);
  if (!digests) {
    platform::err_line("Failed to load persisted pairing tokens: " + digests.error());
  } else {
    state->valid_tokens = std::move(digests).value();
    if (had_clear_tokens) {
      if (auto written = persist_pairing_tokens(state->valid_tokens); !written) {
        platform::err_line("Failed to persist pairing tokens: " + written.error());
      }
    }
  }
  replace_pairing_code(*state, now_ms());
  return state;
}

void replace_pairing_code(KioskPairingState& state, std::uint64_t now) {
  state.code = new_pairing_code();
  state.expires_at_ms = now + kCodeLifetimeMs;
  if (state.code_changed) state.code_changed();
}

void refresh_pairing_code(KioskPairingState& state, std::uint64_t now) {
  if (now < state.expires_at_ms) return;
  replace_pairing_code(state, now);
}

KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state) {
  return get_kiosk_pairing_info(state, now_ms());
}

KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state, std::uint64_t now) {
  std::lock_guard lock(state.mutex);
  refresh_pairing_code(state, now);
  return KioskPairingInfo{state.code,       state.expires_at_ms, state.service_port,
                          state.robot_name, state.nickname,      state.robot_type};
}

bool holds_token(const KioskPairingState& state, std::string_view token) {
  return state.valid_tokens.contains(token_digest(token));
}

PairingAttempt pair_with_code(KioskPairingState& state, std::string_view peer, std::string_view code,
                              std::uint64_t now) {
  forget_old_failures(state, now);
  if (state.pairing_paused) {
    note_failure(state, peer, now);
    return {PairingAttempt::Outcome::Paused, {}, 0};
  }
  if (const std::uint64_t left = refusal_left(state, peer, now); left > 0) {
    return {PairingAttempt::Outcome::Throttled, {}, left};
  }

  refresh_pairing_code(state, now);
  const bool same =
      code.size() == state.code.size() && CRYPTO_memcmp(code.data(), state.code.data(), code.size()) == 0;
  if (!same) {
    note_failure(state, peer, now);
    state.recent_wrong_codes.push_back(now);
    if (state.recent_wrong_codes.size() >= kWrongCodesBeforePause) {
      state.pairing_paused = true;
      if (state.pairing_paused_changed) state.pairing_paused_changed();
    }
    return {PairingAttempt::Outcome::WrongCode, {}, 0};
  }

  std::string token = new_pairing_token();
  state.valid_tokens.insert(token_digest(token));
  if (auto written = persist_pairing_tokens(state.valid_tokens); !written) {
    platform::err_line("Failed to persist pairing tokens: " + written.error());
  }
  state.pairing_dialog_asked = false;
  replace_pairing_code(state, now_ms());
  return {PairingAttempt::Outcome::Paired, std::move(token), 0};
}

bool pairing_paused(const KioskPairingState& state) { return state.pairing_paused; }

KioskPairingInfo resume_pairing(KioskPairingState& state, std::uint64_t now) {
  {
    std::lock_guard lock(state.mutex);
    if (state.pairing_paused) {
      state.pairing_paused = false;
      state.recent_wrong_codes.clear();
      // Failures from before this moment count as the guessers' of this pause.
      state.resumed_at_ms = std::max<std::uint64_t>(now, 1);
      replace_pairing_code(state, now);
    }
  }
  return get_kiosk_pairing_info(state, now);
}

std::uint64_t ask_for_pairing_dialog(KioskPairingState& state, std::uint64_t now) {
  std::lock_guard lock(state.mutex);
  if (now < state.pairing_dialog_quiet_until) return state.pairing_dialog_quiet_until - now;
  state.pairing_dialog_asked = true;
  return 0;
}

void close_pairing_dialog(KioskPairingState& state, std::uint64_t now) {
  std::lock_guard lock(state.mutex);
  if (state.pairing_dialog_asked) state.pairing_dialog_quiet_until = now + kPairingDialogQuietMs;
  state.pairing_dialog_asked = false;
}

Status persist_pairing_tokens(std::set<std::string, std::less<>>& digests) {
  auto path = pairing_state_path();
  if (!path) return std::move(path).take_error();
  const fs::path folder = path->parent_path();
  std::error_code created;
  fs::create_directories(folder, created);
  if (created) {
    return err("Failed to create pairing state directory " + directory::path_text(folder) + ": " +
               platform::os_error(created.value()));
  }
  auto file = pairing_state_file();
  if (!file) return std::move(file).take_error();
  const std::string shown = directory::path_text(*path);
  auto locked = file->lock();
  if (!locked) return err("Failed to write pairing state file " + shown + ": " + locked.error());
  // A file that cannot be read or parsed holds no token that a kiosk could check, as at its load.
  if (auto text = locked->read(); text && *text) {
    if (auto stored = json::from_str<PersistedPairingState>(**text))
      (void)keep_nonblank_tokens(std::move(stored->valid_tokens), digests);
  }
  const PersistedPairingState persisted{std::vector<std::string>(digests.begin(), digests.end())};
  if (auto written = locked->write(json::to_string_pretty(persisted)); !written) {
    return err("Failed to write pairing state file " + shown + ": " + written.error());
  }
  return {};
}

}  // namespace quorin::kiosk
