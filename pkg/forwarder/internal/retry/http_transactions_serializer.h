// Writes HTTP transactions into the retry file format and reads them back.
// API keys never reach a file: every key of the domain's resolver is
// replaced by a placeholder (0xFE "API_KEY" 0xFE <index> 0xFE, the index
// being the key's position among the resolver's keys sorted by bytes) and
// put back on reading.
//
//   HTTPTransactionsSerializer s(resolver);
//   for (auto& t : group) if (auto err = t->SerializeTo(s)) ...;
//   auto bytes = s.GetBytesAndReset();        // the file content
//   auto got = s.Deserialize(*bytes);         // transactions + failed-record count
//
// The writer also stores a short fingerprint of each key. A reader whose
// set of keys changed restores a placeholder only with the key that has
// the stored fingerprint; a record whose key is gone fails with "cannot
// restore the transaction as an API Key is missing" instead of going out
// under another key.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/resolver/resolver.h"
#include "pkg/forwarder/internal/retry/retry_file_format.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/util/error.h"

namespace kelvane::forwarder::retry {

// The placeholder of the key with index `i`.
std::string APIKeyPlaceholder(size_t i);
// A short, one-way fingerprint of an API key (16 hexadecimal digits of its
// SHA-256 digest).
std::string APIKeyFingerprint(std::string_view key);

struct DeserializeResult {
  std::vector<transaction::TransactionPtr> transactions;
  int failedRecords = 0;
};

class HTTPTransactionsSerializer final : public transaction::TransactionsSerializer {
 public:
  // Reads the resolver's API keys once.
  explicit HTTPTransactionsSerializer(std::shared_ptr<resolver::DomainResolver> resolver);

  // Appends one record. Errors: "the domain of the transaction %v does not
  // match the domain %v", "Unsupported priority %v".
  util::Error Add(const transaction::HTTPTransaction& transaction) override;
  // The encoded collection; the record list is emptied.
  [[nodiscard]] std::expected<std::string, util::Error> GetBytesAndReset();
  // The transactions of one file, in file order, and the number of records
  // that could not be restored (each logged); an error only when the bytes
  // do not decode.
  [[nodiscard]] std::expected<DeserializeResult, util::Error> Deserialize(std::string_view bytes) const;

  // apiKeyToPlaceholder over one text.
  std::string replaceAPIKeys(std::string_view text) const;
  // placeholderToAPIKey over one text; `stored_ids` are the fingerprints
  // the file carries (empty: placeholders map by index).
  [[nodiscard]] std::expected<std::string, util::Error> restoreAPIKeys(
      std::string_view text, const std::vector<std::string>& stored_ids) const;

 private:
  HttpTransactionProtoCollection collection_;
  // The keys sorted by bytes; key i has placeholder i.
  std::vector<std::string> sortedKeys_;
  std::vector<std::string> keyIds_;
  std::shared_ptr<resolver::DomainResolver> resolver_;
};

}  // namespace kelvane::forwarder::retry
