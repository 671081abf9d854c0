#pragma once
// The kiosk's pairing state: its code (six digits from the system's random source, replaced
// when it expires, after every pairing and after five wrong codes in a row), the tokens it has
// issued (kept as SHA-256 digests, in memory and in `pairing_state.json`), and the throttle
// that keeps all peers together from trying more than a few codes a minute.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "main/models/kiosk_records.hpp"
#include "main/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace quorin::kiosk {

inline constexpr std::uint64_t kCodeLifetimeMs = 600000;
// Wrong codes in a row after which the code is replaced at once.
inline constexpr unsigned kWrongCodesBeforeNewCode = 5;
// At most this many wrong codes of all peers together within the window; further attempts are
// refused without being compared until the oldest leaves the window.
inline constexpr std::size_t kWrongCodesPerWindow = 10;
inline constexpr std::uint64_t kWrongCodeWindowMs = 60000;

// Milliseconds since the Unix epoch; 0 for a clock set before it.
[[nodiscard]] std::uint64_t now_ms();

// Six decimal digits, uniformly from the system's random source.
[[nodiscard]] std::string new_pairing_code();
// A new token: 36 characters, lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 (a random
// version 4 UUID from the system's random source).
[[nodiscard]] std::string new_pairing_token();
// The entry under which a token is kept: "sha256:" and 64 lower-case hexadecimal digits.
[[nodiscard]] std::string token_digest(std::string_view token);

// cache/pairing/pairing_state.json, or the error of get_lerobot_cache_dir. Creates nothing.
[[nodiscard]] Expected<std::filesystem::path> pairing_state_path();

// Moves every entry whose trimmed text is not empty into the set, as a digest: a digest entry
// as it stands, an entry of an older file that holds the token itself as that token's digest.
// True when such an older entry was met.
bool keep_nonblank_tokens(std::vector<std::string> loaded, std::set<std::string, std::less<>>& digests);

// The state with the tokens of pairing_state.json and a fresh code. Never fails: a file that
// cannot be read or decoded is reported on standard error and yields no tokens; a file that
// still holds tokens in clear is rewritten at once in digest form.
[[nodiscard]] std::shared_ptr<KioskPairingState> load_kiosk_pairing_state();

// With the lock held: replaces the code when now is at or past its expiry.
void refresh_pairing_code(KioskPairingState& state, std::uint64_t now);
// A new code that expires kCodeLifetimeMs after now; the run of wrong codes starts again.
void replace_pairing_code(KioskPairingState& state, std::uint64_t now);

// The code (replaced first when expired), its expiry, the service port and the identity.
[[nodiscard]] KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state);
[[nodiscard]] KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state, std::uint64_t now);

// With the lock held: true when the token is one the kiosk issued (exact bytes).
[[nodiscard]] bool holds_token(const KioskPairingState& state, std::string_view token);

// With the lock held, after the code was trimmed: compares it (in constant time) with the
// current code, refreshed first. A match issues a token, persists the whole set (a failure is
// printed and the pairing still succeeds) and replaces the code; the token is returned. A
// mismatch, or any attempt while the throttle is full, gives nullopt.
[[nodiscard]] std::optional<std::string> pair_with_code(KioskPairingState& state, std::string_view code,
                                                        std::uint64_t now);

// Writes the digests to pairing_state.json (owner-only, through a temporary file and a rename).
[[nodiscard]] Status persist_pairing_tokens(const std::set<std::string, std::less<>>& digests);

}  // namespace quorin::kiosk
