// The card-number filter: the meta hook that turns meta values looking like
// payment card numbers into "?" as spans are decoded. Keys that never hold
// card numbers ("env", "http.method", "sql.query", ...) and keys beginning
// with "_zr" are passed over.
//
//   CreditCardsObfuscator cc(/*luhn=*/true);
//   cc.MetaHook("card", "4111 1111 1111 1111")   // "?"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::obfuscate {

class CreditCardsObfuscator {
 public:
  explicit CreditCardsObfuscator(bool luhn) : luhn_(luhn) {}
  std::string MetaHook(std::string_view key, std::string_view value) const;
  // Removes the process-wide meta hook.
  static void Disable();

 private:
  bool luhn_;
};

// The published Luhn check over a text of digits; any other byte fails it.
bool LuhnValid(std::string_view digits);

// Issuer prefixes: (maybe, yes): maybe = may become valid with more digits,
// yes = a complete valid prefix.
struct CardPrefix {
  bool maybe;
  bool yes;
};
CardPrefix ValidCardPrefix(int n);

}  // namespace kelvane::obfuscate
