// The forwarder's retry files: any bytes either fail to decode with an
// error or give a collection whose encoding decodes and encodes again to
// the same bytes; reading them as transactions (placeholders of API keys
// restored) never crashes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/resolver/resolver.h"
#include "pkg/forwarder/internal/retry/http_transactions_serializer.h"
#include "pkg/forwarder/internal/retry/retry_file_format.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace retry = kelvane::forwarder::retry;
namespace resolver = kelvane::resolver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto c = retry::DecodeCollection(bytes);
  if (!c) return 0;
  const std::string enc = retry::EncodeCollection(*c);
  auto back = retry::DecodeCollection(enc);
  KELVANE_FUZZ_CHECK(back.has_value(), "the encoding of a decoded file does not decode: %s",
                     back.error().message().c_str());
  KELVANE_FUZZ_CHECK(retry::EncodeCollection(*back) == enc, "re-encoding is not stable");

  static const auto keys = std::make_shared<resolver::SingleDomainResolver>(
      "https://intake.example", std::vector<std::string>{"key-one-000000000000000000000001", "key-two"});
  retry::HTTPTransactionsSerializer serializer(keys);
  auto got = serializer.Deserialize(bytes);
  if (got) {
    for (const auto& t : got->transactions) (void)t->GetTarget();
  }
  return 0;
}
