// Signing a browser in to the agent's local GUI.
//
// A launcher that holds the auth token (`agent launch-gui`, the tray) asks the
// local API for a sign-in code ("/agent/gui/csrf-token") and opens the GUI at
// `SigninAddress(port, code)`. The GUI server redeems the code once and hands
// the browser a session cookie `kelvane_gui=<nonce>.<mac>`; requests that
// change something also carry the session's CSRF value. The auth token never
// travels in an address or a script-readable cookie.
//
//   std::string code = gui::NewSigninCode();           // local API route; "" with the GUI off
//   std::string url = gui::SigninAddress("5002", code);
//   if (gui::RedeemSigninCode(presented)) ...          // GUI server, once per code
//   std::string cookie = gui::NewSessionCookie(token); // "<nonce>.<mac>"
//   auto nonce = gui::CheckSessionCookie(token, cookie);
//   if (gui::CSRFMatches(token, *nonce, header)) ...
//
// Codes are 32 random bytes as 64 lower-case hexadecimal characters, good for
// one use within 60 seconds; at most 16 are outstanding (a new one pushes out
// the oldest). Random texts and constant-time comparisons are those of the
// auth token (pkg/api/security). The session's MAC is
// HMAC-SHA256 keyed with the auth token, so a session outlives an agent
// restart while the token file stays the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::agent::gui {

inline constexpr size_t kMaxSigninCodes = 16;
inline constexpr std::chrono::seconds kSigninCodeLifetime{60};
inline constexpr std::string_view kSessionCookieName = "kelvane_gui";

// "http://127.0.0.1:" + port + "/authenticate?csrf=" + code.
std::string SigninAddress(std::string_view guiPort, std::string_view code);

// Lower-case hex of HMAC-SHA256(key, msg).
std::string HMACHex(std::string_view key, std::string_view msg);

// The outstanding sign-in codes. Thread-safe.
class SigninCodes {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh code, "" when the random source fails.
  std::string Issue(Clock::time_point now = Clock::now());
  // True once for a code issued less than 60 s before `now`; the code is
  // gone afterwards, redeemed or not found.
  bool Redeem(std::string_view code, Clock::time_point now = Clock::now());
  size_t Outstanding() const;
  void Clear();

 private:
  struct Code {
    std::string text;
    Clock::time_point issued;
  };
  void PruneLocked(Clock::time_point now) REQUIRES(mu_);

  mutable util::Mutex mu_;
  std::deque<Code> codes_ GUARDED_BY(mu_);
};

// The process-wide store, open while the GUI server serves.
void SetSigninEnabled(bool on);
bool SigninEnabled();
// A fresh code of the process-wide store; "" while the GUI is off.
std::string NewSigninCode();
bool RedeemSigninCode(std::string_view code);

// "<nonce>.<mac>": a fresh 32-byte nonce in hex and HMAC-SHA256(token,
// "session:" + nonce) in hex. "" when the random source fails.
std::string NewSessionCookie(std::string_view authToken);
// The nonce of a cookie value made with this token, nothing otherwise.
std::optional<std::string> CheckSessionCookie(std::string_view authToken, std::string_view value);
// Hex HMAC-SHA256(token, "csrf:" + nonce): the value a session's page sends
// in "X-CSRF-Token".
std::string SessionCSRF(std::string_view authToken, std::string_view nonce);
bool CSRFMatches(std::string_view authToken, std::string_view nonce, std::string_view presented);

}  // namespace kelvane::agent::gui
