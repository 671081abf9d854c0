#pragma once
// The kiosk's pairing state: its code (six digits from the system's random source, replaced
// when it expires, after every pairing and after too many wrong codes from all peers together),
// the tokens it has issued (kept as SHA-256 digests, in memory and in `pairing_state.json`),
// the throttle that keeps each peer address to a few codes a minute, and the peers whose
// requests to show the pairing dialog are ignored for a while.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/kiosk_records.hpp"
#include "core/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace quorin::kiosk {

inline constexpr std::uint64_t kCodeLifetimeMs = 600000;
// A peer address with this many wrong codes within the window is refused, without its code
// being compared, until the oldest of them leaves the window; other peers are not affected.
inline constexpr std::size_t kWrongCodesPerPeer = 5;
inline constexpr std::uint64_t kWrongCodeWindowMs = 60000;
// Wrong codes of all peers together after which the code is replaced, so that no code meets
// more guesses than this in its lifetime.
inline constexpr unsigned kWrongCodesPerCode = 100;
// The most wrong codes remembered at once (the oldest are forgotten first).
inline constexpr std::size_t kMaxRememberedWrongCodes = 4096;
// After the user closed the pairing dialog, the peers that had asked for it are ignored this long.
inline constexpr std::uint64_t kPairingDialogQuietMs = 30000;
inline constexpr std::size_t kMaxPairingDialogAskers = 256;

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
// With the lock held: a new code that expires kCodeLifetimeMs after now; the count of wrong
// codes against it starts again, and code_changed is told.
void replace_pairing_code(KioskPairingState& state, std::uint64_t now);

// The code (replaced first when expired), its expiry, the service port and the identity.
[[nodiscard]] KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state);
[[nodiscard]] KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state, std::uint64_t now);

// With the lock held: true when the token is one the kiosk issued (exact bytes).
[[nodiscard]] bool holds_token(const KioskPairingState& state, std::string_view token);

struct PairingAttempt {
  enum class Outcome { Paired, WrongCode, Throttled };
  Outcome outcome = Outcome::WrongCode;
  std::string token;                 // Paired: the new token
  std::uint64_t retry_after_ms = 0;  // Throttled: how long until the peer may try again
};

// With the lock held, after the code was trimmed: one attempt of the peer (its address). A peer
// over its limit is refused without a comparison. Otherwise the code is compared (in constant
// time) with the current code, refreshed first: a match issues a token, persists the whole set
// (a failure is printed and the pairing still succeeds) and replaces the code; a mismatch counts
// against the peer and against the code, which is replaced after kWrongCodesPerCode of them.
[[nodiscard]] PairingAttempt pair_with_code(KioskPairingState& state, std::string_view peer,
                                            std::string_view code, std::uint64_t now);

// Whether the peer's request may show the pairing dialog: 0 when it may (the peer is noted as one
// that asked), else the milliseconds left until it may ask again.
[[nodiscard]] std::uint64_t ask_for_pairing_dialog(KioskPairingState& state, std::string_view peer,
                                                   std::uint64_t now);
// The kiosk's user closed the pairing dialog: every peer that asked for it since it was last
// closed is ignored for kPairingDialogQuietMs.
void close_pairing_dialog(KioskPairingState& state, std::uint64_t now);

// Writes the digests to pairing_state.json (owner-only, through a temporary file and a rename).
[[nodiscard]] Status persist_pairing_tokens(const std::set<std::string, std::less<>>& digests);

}  // namespace quorin::kiosk
