#pragma once
// The kiosk's pairing state: its code (six digits from the system's random source, replaced
// when it expires, after every pairing and when the user picks a desktop), the tokens it has
// issued (kept as SHA-256 digests, in memory and in `pairing_state.json`), the limits on wrong
// codes (a few a minute per peer address, and a few in all before pairing pauses; then only the
// address the kiosk's user picks on the screen has its codes compared, kept in
// `guess_limits.json` across restarts), and the quiet time after the user closed the pairing
// dialog.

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
// being compared, until the oldest of them leaves the window.
inline constexpr std::size_t kWrongCodesPerPeer = 5;
inline constexpr std::uint64_t kWrongCodeWindowMs = 60000;
// Wrong codes from all peers together, within an hour and since pairing last opened, after which
// pairing pauses: then no code is compared but those of the one address the kiosk's user picks on
// the screen (with a fresh code), so that no guess competes with the owner's. Guessers get at
// most this many compared codes between two pairings (a chance of about 1 in 100,000 each), and
// whoever shares the picked address kTriesPerPick more per pick.
inline constexpr std::size_t kWrongCodesBeforePause = 10;
inline constexpr std::uint64_t kGuessWindowMs = 3600000;
// Wrong codes the picked address may send before the pick ends (pairing stays paused and the
// screen asks for a pick again): a typo and the right code with one to spare.
inline constexpr std::size_t kTriesPerPick = 3;
// A peer with this many wrong codes within the hour before pairing opened again after a pause
// is refused, without its code being compared, until they are an hour old: the guessers that
// made pairing pause do not spend the fresh budget at once.
inline constexpr std::size_t kFailuresBeforeResumeRefusal = 3;
// The addresses that asked to pair, listed on the screen while paused (the most recent first).
// An address pushed out of the list can still be picked by typing it.
inline constexpr std::size_t kAskingRemembered = 32;
// The peer addresses remembered at once (the one that failed longest ago is forgotten first).
// A forgotten peer is still held by the limit of all peers together.
inline constexpr std::size_t kMaxRememberedPeers = 4096;
// After the user closed the pairing dialog that a desktop had asked for, no desktop's request
// shows it again for this long.
inline constexpr std::uint64_t kPairingDialogQuietMs = 30000;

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
// cache/pairing/guess_limits.json, beside it.
[[nodiscard]] Expected<std::filesystem::path> guess_limits_path();

// Moves every entry whose trimmed text is not empty into the set, as a digest: a digest entry
// as it stands, an entry of an older file that holds the token itself as that token's digest.
// True when such an older entry was met.
bool keep_nonblank_tokens(std::vector<std::string> loaded, std::set<std::string, std::less<>>& digests);

// The state with the tokens of pairing_state.json, the limits of guess_limits.json and a fresh
// code. Never fails: a file that cannot be read or decoded is reported on standard error and
// yields no tokens, or for guess_limits.json (also a name there that is no regular file) a paused
// pairing without a pick; a file that still holds tokens in clear is rewritten at once in digest
// form.
[[nodiscard]] std::shared_ptr<KioskPairingState> load_kiosk_pairing_state();

// With the lock held: replaces the code when now is at or past its expiry.
void refresh_pairing_code(KioskPairingState& state, std::uint64_t now);
// With the lock held: a new code that expires kCodeLifetimeMs after now; code_changed is told.
void replace_pairing_code(KioskPairingState& state, std::uint64_t now);

// The code (replaced first when expired), its expiry, the service port and the identity.
[[nodiscard]] KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state);
[[nodiscard]] KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state, std::uint64_t now);

// With the lock held: true when the token is one the kiosk issued (exact bytes).
[[nodiscard]] bool holds_token(const KioskPairingState& state, std::string_view token);

struct PairingAttempt {
  enum class Outcome { Paired, WrongCode, Throttled, Paused };
  Outcome outcome = Outcome::WrongCode;
  std::string token;                 // Paired: the new token
  std::uint64_t retry_after_ms = 0;  // Throttled: how long until the peer may try again
};

// With the lock held, after the code was trimmed: one attempt of the peer (its address). While
// pairing is paused only the picked address has its code compared; every other one is noted for
// the screen's list and refused (Paused). Otherwise a peer over its own limit, or one of the
// guessers from before the pause, is refused without a comparison (Throttled). A compared code
// (in constant time, with the current code, refreshed first) that matches issues a token,
// persists the whole set (a failure is printed and the pairing still succeeds), replaces the code
// and clears the peer's failures; after a pick it also opens pairing again with a fresh budget.
// A mismatch counts against the peer and all peers together, pausing pairing once those reach
// kWrongCodesBeforePause, or, from the pick, against its tries. Pauses, picks, pairings and the
// count of refused attempts go to standard error and the pairing log.
[[nodiscard]] PairingAttempt pair_with_code(KioskPairingState& state, std::string_view peer,
                                            std::string_view code, std::uint64_t now);

// Whether pairing is paused, the desktop picked and the addresses that asked lately.
[[nodiscard]] KioskPairingPause get_pairing_pause(KioskPairingState& state);
// The kiosk's user picked on the screen the address of the desktop to pair: from now on only its
// codes are compared, kTriesPerPick wrong ones at most, against a fresh code (code_changed is
// told); whatever stood against that address is cleared. Pairing stays paused for every other
// address until that desktop pairs. Gives the code then shown, or "Invalid desktop address" for
// a text that is no IPv4 or IPv6 address.
[[nodiscard]] Expected<KioskPairingInfo> resume_pairing(KioskPairingState& state, std::string_view address,
                                                        std::uint64_t now);

// Whether a desktop's request may show the pairing dialog: 0 when it may (the dialog counts as
// asked for), else the milliseconds left until a request may show it again.
[[nodiscard]] std::uint64_t ask_for_pairing_dialog(KioskPairingState& state, std::uint64_t now);
// The kiosk's user closed the pairing dialog: when a desktop had asked for it, no desktop's
// request shows it again for kPairingDialogQuietMs.
void close_pairing_dialog(KioskPairingState& state, std::uint64_t now);

// Writes the digests to pairing_state.json (owner-only, through a temporary file and a rename),
// together with those the file holds already: under the file's lock, so that a token another
// kiosk on the same folder handed out meanwhile is kept. Those join `digests` as well.
[[nodiscard]] Status persist_pairing_tokens(std::set<std::string, std::less<>>& digests);
// With the lock held: writes what bounds guessing to guess_limits.json (owner-only, through a
// temporary file and a rename).
[[nodiscard]] Status persist_guess_limits(const KioskPairingState& state);
// With the lock held, as the kiosk's pairing starts: writes the limits on guessing at once, so
// that a pairing folder where they cannot be kept (read-only, full) starts the kiosk paused,
// saying why; every later change of them is written the same way.
void keep_guess_limits(KioskPairingState& state);

}  // namespace quorin::kiosk
