#include "modules/control/services/kiosk_control/pairing_state.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/random.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"
#include "modules/control/services/kiosk_control/kiosk_client.hpp"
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
Expected<json::StoredFile> pairing_file(std::string_view what, std::string_view name) {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return json::StoredFile(std::string(what), *cache, fs::path("pairing") / name,
                          {0600, platform::ExistingMode::Replace, json::StoredFile::kMaxBytes});
}

Expected<json::StoredFile> pairing_state_file() {
  return pairing_file("pairing state file", "pairing_state.json");
}
Expected<json::StoredFile> guess_limits_file() {
  return pairing_file("guess limits file", "guess_limits.json");
}

// The whole text of a stored file of the pairing folder, or nullopt when there is none.
Expected<std::optional<std::string>> read_stored_text(const json::StoredFile& file, const fs::path& path,
                                                      std::string_view what) {
  auto text = file.read();
  if (!text)
    return err("Failed to read " + std::string(what) + " file " + directory::path_text(path) + ": " +
               text.error());
  return text;
}

Expected<std::set<std::string, std::less<>>> read_persisted_digests(bool& had_clear_tokens) {
  auto path = pairing_state_path();
  if (!path) return std::move(path).take_error();
  auto file = pairing_state_file();
  if (!file) return std::move(file).take_error();
  const std::string shown = directory::path_text(*path);
  auto text = read_stored_text(*file, *path, "pairing state");
  if (!text) return std::move(text).take_error();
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

// The limits kept in guess_limits.json; nullopt when there is no such file (the kiosk's first
// start). A name there that is no regular file (a link, dangling or not) counts as damaged.
Expected<std::optional<PersistedGuessLimits>> read_guess_limits(const fs::path& path) {
  // A file where the pairing folder should be held no limits, as no folder at all: the pairing
  // goes on without them, as after a first start (it cannot keep them either).
  std::error_code folder_error;
  const fs::file_type folder = fs::symlink_status(path.parent_path(), folder_error).type();
  if (folder == fs::file_type::not_found || folder == fs::file_type::regular) {
    return std::optional<PersistedGuessLimits>();
  }
  auto file = guess_limits_file();
  if (!file) return std::move(file).take_error();
  auto text = read_stored_text(*file, path, "guess limits");
  if (!text) return std::move(text).take_error();
  if (!*text) return std::optional<PersistedGuessLimits>();
  auto limits = json::from_str<PersistedGuessLimits>(**text);
  if (!limits) return std::move(limits).take_error();
  return std::optional<PersistedGuessLimits>(std::move(limits).value());
}

void load_guess_limits(KioskPairingState& state) {
  auto path = guess_limits_path();
  if (!path) return;
  auto read = read_guess_limits(*path);
  if (!read) {
    // What bounded guessing is lost: pairing starts paused, so that only a desktop the user picks
    // on the screen has its codes compared, rather than guessers getting a fresh budget.
    state.pairing_paused = true;
    const std::string line = "Failed to load pairing guess limits: " + read.error() +
                             "; pairing is paused until a desktop is picked on the screen";
    platform::err_line(line);
    append_pairing_log(line);
    return;
  }
  if (!*read) return;
  const auto& limits = *read;
  state.pairing_paused = limits->paused;
  state.resumed_at_ms = limits->resumed_at_ms;
  if (limits->paused && limits->picked_address && limits->picked_tries_left > 0) {
    state.picked_peer = limits->picked_address;
    state.picked_tries_left = std::min<std::size_t>(limits->picked_tries_left, kTriesPerPick);
  }
  state.recent_wrong_codes.assign(limits->wrong_codes_ms.begin(), limits->wrong_codes_ms.end());
  for (auto& peer : limits->peers) {
    if (state.failures_by_peer.size() >= kMaxRememberedPeers) break;
    if (state.failures_by_peer.contains(peer.address)) continue;
    state.peers_by_last_failure.push_back(peer.address);
    auto& entry = state.failures_by_peer[peer.address];
    entry.order = std::prev(state.peers_by_last_failure.end());
    const std::size_t kept =
        std::min(peer.failures_ms.size(), std::max(kWrongCodesPerPeer, kFailuresBeforeResumeRefusal));
    entry.moments.assign(peer.failures_ms.begin(),
                         peer.failures_ms.begin() + static_cast<std::ptrdiff_t>(kept));
  }
}

// A line about pairing on standard error and in the pairing log. Each comes from a pause (after
// kWrongCodesBeforePause compared codes), a user's pick, a pairing or a change in whether the
// limits can be kept, so that guessers cannot make many of them.
void log_pairing(std::string_view line) {
  platform::err_line("Pairing: " + std::string(line));
  append_pairing_log(line);
}

// Keeps the limits on guessing in their file. Limits that cannot be kept there (the folder
// read-only or full) would be a fresh budget at the next start, so pairing pauses, and stays
// paused after each pairing, for as long as they cannot be kept; the screen and the pairing log
// say why (the log once, when it begins).
void save_guess_limits(KioskPairingState& state) {
  auto written = persist_guess_limits(state);
  if (written) {
    if (!state.limits_unkept.empty()) {
      state.limits_unkept.clear();
      log_pairing("the limits on guessing are kept again; pairing stays paused until a desktop is picked");
    }
    return;
  }
  const bool told = !state.limits_unkept.empty();
  const bool was_paused = state.pairing_paused;
  state.limits_unkept = written.error();
  state.pairing_paused = true;
  if (!told) {
    log_pairing("the limits on guessing cannot be kept (" + written.error() +
                "); pairing stays paused until they can, and a desktop is picked on the screen");
  }
  if (!was_paused && state.pairing_paused_changed) state.pairing_paused_changed();
}

// The attempts refused since the last line, told once: " (N attempts refused without a
// comparison)", or nothing when there were none.
std::string refused_note(KioskPairingState& state) {
  if (state.refused_attempts == 0) return {};
  const std::uint64_t count = std::exchange(state.refused_attempts, 0);
  return " (" + std::to_string(count) + (count == 1 ? " attempt" : " attempts") +
         " refused without a comparison)";
}

void note_asking(KioskPairingState& state, std::string_view peer) {
  auto& asking = state.asking_peers;
  if (const auto found = std::find(asking.begin(), asking.end(), peer); found != asking.end()) {
    asking.erase(found);
  }
  asking.emplace_front(peer);
  if (asking.size() > kAskingRemembered) asking.pop_back();
}

// True when the peer had failures to forget.
bool forget_failures_of(KioskPairingState& state, std::string_view peer) {
  const auto found = state.failures_by_peer.find(peer);
  if (found == state.failures_by_peer.end()) return false;
  state.peers_by_last_failure.erase(found->second.order);
  state.failures_by_peer.erase(found);
  return true;
}

// The address in its standard text form, or nullopt for a text that is no IPv4 or IPv6 address.
std::optional<std::string> address_text(std::string_view text) {
  const std::string trimmed(utf8::trim_white_space(text));
  unsigned char bytes[16];
  char shown[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, trimmed.c_str(), bytes) == 1) {
    return std::string(::inet_ntop(AF_INET, bytes, shown, sizeof shown));
  }
  if (::inet_pton(AF_INET6, trimmed.c_str(), bytes) == 1) {
    // The service sees its peers as IPv4 addresses: an IPv4 address written as IPv6
    // ("::ffff:192.0.2.7") is that address.
    const auto* v6 = reinterpret_cast<const in6_addr*>(bytes);  // NOLINT
    if (IN6_IS_ADDR_V4MAPPED(v6)) return std::string(::inet_ntop(AF_INET, bytes + 12, shown, sizeof shown));
    return std::string(::inet_ntop(AF_INET6, bytes, shown, sizeof shown));
  }
  return std::nullopt;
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

Expected<fs::path> guess_limits_path() {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return cache;
  return *cache / "pairing" / "guess_limits.json";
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
  load_guess_limits(*state);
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
  const bool picked = state.pairing_paused && state.picked_peer == peer;
  if (state.pairing_paused && !picked) {
    note_asking(state, peer);
    ++state.refused_attempts;
    return {PairingAttempt::Outcome::Paused, {}, 0};
  }
  if (!picked) {
    if (const std::uint64_t left = refusal_left(state, peer, now); left > 0) {
      note_asking(state, peer);
      ++state.refused_attempts;
      return {PairingAttempt::Outcome::Throttled, {}, left};
    }
  }

  refresh_pairing_code(state, now);
  const bool same =
      code.size() == state.code.size() && CRYPTO_memcmp(code.data(), state.code.data(), code.size()) == 0;
  if (!same) {
    note_asking(state, peer);
    if (picked) {
      if (--state.picked_tries_left == 0) {
        state.picked_peer.reset();
        log_pairing("the desktop picked on the screen, " + std::string(peer) + ", sent " +
                    std::to_string(kTriesPerPick) +
                    " wrong codes; pairing stays paused until a desktop is picked" + refused_note(state));
        if (state.pairing_paused_changed) state.pairing_paused_changed();
      }
    } else {
      note_failure(state, peer, now);
      state.recent_wrong_codes.push_back(now);
      if (state.recent_wrong_codes.size() >= kWrongCodesBeforePause) {
        state.pairing_paused = true;
        log_pairing("paused after " + std::to_string(state.recent_wrong_codes.size()) +
                    " wrong codes from the network; the screen asks for the desktop to pair" +
                    refused_note(state));
        if (state.pairing_paused_changed) state.pairing_paused_changed();
      }
    }
    save_guess_limits(state);
    return {PairingAttempt::Outcome::WrongCode, {}, 0};
  }

  std::string token = new_pairing_token();
  state.valid_tokens.insert(token_digest(token));
  if (auto written = persist_pairing_tokens(state.valid_tokens); !written) {
    platform::err_line("Failed to persist pairing tokens: " + written.error());
  }
  state.pairing_dialog_asked = false;
  const bool forgotten = forget_failures_of(state, peer);
  std::string opened;
  if (picked) {
    // The owner's pairing ends the pause: a fresh budget, and the guessers from before it stay
    // refused for their hour.
    state.pairing_paused = false;
    state.picked_peer.reset();
    state.picked_tries_left = 0;
    state.recent_wrong_codes.clear();
    state.asking_peers.clear();
    state.resumed_at_ms = std::max<std::uint64_t>(now, 1);
    opened = "; pairing is open again";
  }
  if (forgotten || picked) save_guess_limits(state);
  if (picked && state.pairing_paused)
    opened = "; pairing stays paused: the limits on guessing cannot be kept";
  log_pairing("the desktop at " + std::string(peer) + " paired" + opened + refused_note(state));
  replace_pairing_code(state, now_ms());
  return {PairingAttempt::Outcome::Paired, std::move(token), 0};
}

KioskPairingPause get_pairing_pause(KioskPairingState& state) {
  std::lock_guard lock(state.mutex);
  std::optional<std::string> reason;
  if (!state.limits_unkept.empty())
    reason = "The kiosk cannot keep its limits on guessing: " + state.limits_unkept;
  return KioskPairingPause{state.pairing_paused, state.picked_peer,
                           std::vector<std::string>(state.asking_peers.begin(), state.asking_peers.end()),
                           std::move(reason)};
}

Expected<KioskPairingInfo> resume_pairing(KioskPairingState& state, std::string_view address,
                                          std::uint64_t now) {
  const auto picked = address_text(address);
  if (!picked) return err("Invalid desktop address");
  {
    std::lock_guard lock(state.mutex);
    state.pairing_paused = true;
    state.picked_peer = *picked;
    state.picked_tries_left = kTriesPerPick;
    (void)forget_failures_of(state, *picked);
    log_pairing("resumed on the screen for the desktop at " + *picked + " alone" + refused_note(state));
    save_guess_limits(state);
    replace_pairing_code(state, now);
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

namespace {

// The pairing folder, made below the cache folder (the root, which may be a link) by the guard:
// a link, a FIFO or a mount point in its place is refused by name, and nothing is made where it
// leads.
Status create_pairing_folder(const fs::path& path) {
  const fs::path folder = path.parent_path();
  platform::OpenFolder made;
  if (const int e = platform::open_folder_below(folder.parent_path(), folder.filename(), true, made);
      e != 0) {
    return err("Failed to create pairing state directory " + directory::path_text(folder) + ": " +
               platform::below_error_text(folder.parent_path(), folder.filename(), e));
  }
  return {};
}

}  // namespace

void keep_guess_limits(KioskPairingState& state) { save_guess_limits(state); }

Status persist_guess_limits(const KioskPairingState& state) {
  auto path = guess_limits_path();
  if (!path) return std::move(path).take_error();
  if (auto made = create_pairing_folder(*path); !made) return made;
  PersistedGuessLimits limits;
  limits.paused = state.pairing_paused;
  limits.picked_address = state.picked_peer;
  limits.picked_tries_left = state.picked_tries_left;
  limits.resumed_at_ms = state.resumed_at_ms;
  limits.wrong_codes_ms.assign(state.recent_wrong_codes.begin(), state.recent_wrong_codes.end());
  for (const std::string& peer : state.peers_by_last_failure) {
    const auto& moments = state.failures_by_peer.find(peer)->second.moments;
    limits.peers.push_back(
        PersistedPeerFailures{peer, std::vector<std::uint64_t>(moments.begin(), moments.end())});
  }
  auto file = guess_limits_file();
  if (!file) return std::move(file).take_error();
  if (auto written = file->write(json::to_string_pretty(limits)); !written) {
    return err("Failed to write guess limits file " + directory::path_text(*path) + ": " + written.error());
  }
  return {};
}

Status persist_pairing_tokens(std::set<std::string, std::less<>>& digests) {
  auto path = pairing_state_path();
  if (!path) return std::move(path).take_error();
  if (auto made = create_pairing_folder(*path); !made) return made;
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
