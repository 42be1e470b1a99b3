/*
 * Runs the browser sign-in of the local GUI: a short-lived one-time code is swapped for a session
 * cookie, and a MAC made from that session guards later requests. A process-wide flag gates the
 * free functions that issue and redeem codes, and one shared store keeps the codes in order of
 * issue under its mutex. Sessions are not stored: cookie and CSRF value are recomputed from the
 * auth token and the nonce at each check.
 */
#include "cmd/agent/gui/signin/signin.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

#include "pkg/api/security/security.h"

namespace kelvane::agent::gui {
namespace {

namespace security = ::kelvane::api::security;

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

std::atomic<bool> gEnabled{false};

// Allocated once and never deleted, so a thread still running at process exit does not meet a
// destroyed store.
SigninCodes& Store() {
  static SigninCodes* s = new SigninCodes();
  return *s;
}

}  // namespace

std::string SigninAddress(std::string_view guiPort, std::string_view code) {
  std::string out = "http://127.0.0.1:";
  out.append(guiPort);
  out += "/authenticate?csrf=";
  out.append(code);
  return out;
}

std::string HMACHex(std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
           msg.size(), mac, &len) == nullptr) {
    return "";
  }
  return Hex(mac, len);
}

// Stops at the first live code, which relies on the deque running from oldest to newest.
void SigninCodes::PruneLocked(Clock::time_point now) {
  while (!codes_.empty() && now - codes_.front().issued >= kSigninCodeLifetime) codes_.pop_front();
}

std::string SigninCodes::Issue(Clock::time_point now) {
  std::string code = security::RandomHex(32);
  if (code.empty()) return code;
  util::MutexLock lock(mu_);
  // Expired codes go first, so a live one is pushed out only when 16 live ones remain.
  PruneLocked(now);
  while (codes_.size() >= kMaxSigninCodes) codes_.pop_front();
  codes_.push_back(Code{code, now});
  return code;
}

bool SigninCodes::Redeem(std::string_view code, Clock::time_point now) {
  util::MutexLock lock(mu_);
  PruneLocked(now);
  // Every outstanding code is compared, so the time taken tells nothing of
  // which one matched.
  auto found = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (security::TokenEquals(it->text, code)) found = it;
  }
  if (found == codes_.end()) return false;
  // Pruning leaves a code whose issue time lies after `now`; the second test refuses it, and the
  // code is used up either way.
  const bool fresh = now - found->issued < kSigninCodeLifetime && now >= found->issued;
  codes_.erase(found);
  return fresh;
}

size_t SigninCodes::Outstanding() const {
  util::MutexLock lock(mu_);
  return codes_.size();
}

void SigninCodes::Clear() {
  util::MutexLock lock(mu_);
  codes_.clear();
}

void SetSigninEnabled(bool on) {
  gEnabled.store(on);
  if (!on) Store().Clear();
}

bool SigninEnabled() { return gEnabled.load(); }

std::string NewSigninCode() {
  if (!gEnabled.load()) return "";
  return Store().Issue();
}

bool RedeemSigninCode(std::string_view code) {
  if (!gEnabled.load()) return false;
  return Store().Redeem(code);
}

std::string NewSessionCookie(std::string_view authToken) {
  std::string nonce = security::RandomHex(32);
  if (nonce.empty() || authToken.empty()) return "";
  // The "session:" and "csrf:" prefixes keep the two MACs of one nonce apart, so the cookie's MAC
  // does not pass as the CSRF value.
  return nonce + "." + HMACHex(authToken, "session:" + nonce);
}

std::optional<std::string> CheckSessionCookie(std::string_view authToken, std::string_view value) {
  const size_t dot = value.find('.');
  if (authToken.empty() || dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string nonce(value.substr(0, dot));
  const std::string want = HMACHex(authToken, "session:" + nonce);
  if (!security::TokenEquals(want, value.substr(dot + 1))) return std::nullopt;
  return nonce;
}

std::string SessionCSRF(std::string_view authToken, std::string_view nonce) {
  return HMACHex(authToken, "csrf:" + std::string(nonce));
}

bool CSRFMatches(std::string_view authToken, std::string_view nonce, std::string_view presented) {
  if (authToken.empty() || nonce.empty()) return false;
  return security::TokenEquals(SessionCSRF(authToken, nonce), presented);
}

}  // namespace kelvane::agent::gui
