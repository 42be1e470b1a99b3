/*
 * Turns HTTP transactions into the bytes of a retry file and back, with placeholders in place of
 * the API keys in routes and header values. The constructor fixes a sorted key list and a parallel
 * list of fingerprints, and both directions work from these. Add checks a transaction and appends
 * a record; GetBytesAndReset encodes the gathered records together with the fingerprints.
 * Deserialize restores record by record, so that one bad record costs only itself, and leaves the
 * records gathered by Add alone.
 */
#include "pkg/forwarder/internal/retry/http_transactions_serializer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "pkg/util/common/common.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::forwarder::retry {
namespace {

// 0xFE never occurs in valid UTF-8, so ordinary text does not collide with a placeholder.
constexpr char kMark = '\xFE';
// The literal is split because a hexadecimal escape takes in every hex digit after it: written in
// one piece, the A of API_KEY would become part of the escape.
constexpr std::string_view kPlaceholderHead = "\xFE" "API_KEY" "\xFE";

const util::Error& missingKeyError() {
  static const util::Error err = util::MakeError("cannot restore the transaction as an API Key is missing");
  return err;
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

}  // namespace

std::string APIKeyPlaceholder(size_t i) {
  std::string out(kPlaceholderHead);
  out += std::to_string(i);
  out.push_back(kMark);
  return out;
}

std::string APIKeyFingerprint(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 8) return {};
  return hex(md, 8);
}

HTTPTransactionsSerializer::HTTPTransactionsSerializer(std::shared_ptr<resolver::DomainResolver> resolver)
    : resolver_(std::move(resolver)) {
  collection_.version = 1;
  if (resolver_) {
    for (const auto& k : resolver_->GetAPIKeys()) {
      // An empty key would match everywhere; it cannot be in a request either.
      if (!k.empty()) sortedKeys_.push_back(k);
    }
  }
  std::sort(sortedKeys_.begin(), sortedKeys_.end());
  // Built after the sort, so that keyIds_[k] belongs to sortedKeys_[k]; restoreAPIKeys finds k in
  // one list and uses it in the other.
  for (const auto& k : sortedKeys_) keyIds_.push_back(APIKeyFingerprint(k));
}

std::string HTTPTransactionsSerializer::replaceAPIKeys(std::string_view text) const {
  if (sortedKeys_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // The first key in sorted order that matches at i wins, and the scan goes on behind it. With
    // the keys abc and abcd, the text abcd becomes placeholder 0 followed by d.
    for (size_t k = 0; k < sortedKeys_.size(); k++) {
      const auto& key = sortedKeys_[k];
      if (text.compare(i, key.size(), key) == 0) {
        out += APIKeyPlaceholder(k);
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::expected<std::string, util::Error> HTTPTransactionsSerializer::restoreAPIKeys(
    std::string_view text, const std::vector<std::string>& stored_ids) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, kPlaceholderHead.size(), kPlaceholderHead) != 0) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + kPlaceholderHead.size();
    size_t digits_start = j;
    while (j < text.size() && j - digits_start < 10 && text[j] >= '0' && text[j] <= '9') j++;
    // At least one digit and the closing mark are required. The loop stops after ten digits, so an
    // eleventh is met here in place of the mark and fails; stoull thus gets at most 9,999,999,999,
    // which fits in 64 bits.
    if (j == digits_start || j >= text.size() || text[j] != kMark) return std::unexpected(missingKeyError());
    size_t index = std::stoull(std::string(text.substr(digits_start, j - digits_start)));
    const std::string* key = nullptr;
    if (stored_ids.empty()) {
      // A file without fingerprints: the key at the same sorted index.
      if (index < sortedKeys_.size()) key = &sortedKeys_[index];
    } else if (index < stored_ids.size()) {
      // The index counts in the writer's key order, so it first selects a stored fingerprint,
      // which is then looked up among the reader's keys. Stored index 1 may therefore end at key 0
      // here.
      for (size_t k = 0; k < keyIds_.size(); k++) {
        if (keyIds_[k] == stored_ids[index]) {
          key = &sortedKeys_[k];
          break;
        }
      }
    }
    if (key == nullptr) return std::unexpected(missingKeyError());
    out += *key;
    i = j + 1;
  }
  return out;
}

util::Error HTTPTransactionsSerializer::Add(const transaction::HTTPTransaction& t) {
  std::string resolved = resolver_ ? resolver_->Resolve(t.Endpoint).first : std::string();
  // Without a resolver the expected domain is empty, so only a transaction with an empty Domain
  // passes. This check and the one on the priority come before the append; a refused transaction
  // leaves the collection as it was.
  if (resolved != t.Domain) {
    return util::Errorf("the domain of the transaction %v does not match the domain %v", t.Domain, resolved);
  }
  TransactionPriorityProto priority;
  if (t.Priority == transaction::kTransactionPriorityNormal) {
    priority = TransactionPriorityProto_NORMAL;
  } else if (t.Priority == transaction::kTransactionPriorityHigh) {
    priority = TransactionPriorityProto_HIGH;
  } else {
    return util::Errorf("Unsupported priority %v", t.Priority);
  }
  HttpTransactionProto rec;
  rec.Endpoint.route = replaceAPIKeys(t.Endpoint.Route);
  rec.Endpoint.name = t.Endpoint.Name;
  for (const auto& [name, values] : t.Headers) {
    rec.Headers[name].values =
        common::StringSliceTransform(values, [this](const std::string& v) { return replaceAPIKeys(v); });
  }
  if (t.Payload) rec.Payload = *t.Payload;
  rec.ErrorCount = t.ErrorCount;
  // Rounds down to a whole second: 1,700,000,123.987 is stored as 1,700,000,123.
  rec.CreatedAt = std::chrono::floor<std::chrono::seconds>(t.CreatedAt).time_since_epoch().count();
  rec.Retryable = t.Retryable;
  rec.priority = priority;
  collection_.values.push_back(std::move(rec));
  return {};
}

std::expected<std::string, util::Error> HTTPTransactionsSerializer::GetBytesAndReset() {
  collection_.api_key_ids = keyIds_;
  std::string out = EncodeCollection(collection_);
  // Only the records go; the version stays, so the serializer can gather the next file at once.
  collection_.values.clear();
  return out;
}

std::expected<DeserializeResult, util::Error> HTTPTransactionsSerializer::Deserialize(std::string_view bytes) const {
  auto decoded = DecodeCollection(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  DeserializeResult result;
  for (auto& rec : decoded->values) {
    // A lambda, so that a failing step can return its error and end this record while the loop
    // goes on with the next.
    auto restore = [&]() -> std::expected<std::shared_ptr<transaction::HTTPTransaction>, util::Error> {
      transaction::Priority priority;
      if (rec.priority == TransactionPriorityProto_NORMAL) {
        priority = transaction::kTransactionPriorityNormal;
      } else if (rec.priority == TransactionPriorityProto_HIGH) {
        priority = transaction::kTransactionPriorityHigh;
      } else {
        return std::unexpected(util::Errorf("Unsupported priority %v", rec.priority));
      }
      auto route = restoreAPIKeys(rec.Endpoint.route, decoded->api_key_ids);
      if (!route) return std::unexpected(route.error());
      transaction::HTTPHeader headers;
      for (auto& [name, hv] : rec.Headers) {
        std::vector<std::string> values;
        for (const auto& v : hv.values) {
          auto restored = restoreAPIKeys(v, decoded->api_key_ids);
          if (!restored) return std::unexpected(restored.error());
          values.push_back(std::move(*restored));
        }
        headers[name] = std::move(values);
      }
      auto t = transaction::NewHTTPTransaction();
      t->Endpoint = transaction::Endpoint{std::move(*route), rec.Endpoint.name};
      // Taken from the resolver and not from the record, by the same lookup that Add compares
      // against.
      t->Domain = resolver_ ? resolver_->Resolve(t->Endpoint).first : std::string();
      t->Headers = std::move(headers);
      t->Payload = std::make_shared<const std::string>(std::move(rec.Payload));
      t->ErrorCount = rec.ErrorCount;
      // Clamped to what a nanosecond clock can hold; a hostile file cannot
      // make the conversion overflow.
      constexpr int64_t kMaxSeconds = 9'000'000'000;
      // 9,000,000,000 s are 9.0e18 ns, just under the signed 64-bit limit of about 9.22e18.
      t->CreatedAt = util::Time(std::chrono::seconds(std::clamp(rec.CreatedAt, -kMaxSeconds, kMaxSeconds)));
      t->Retryable = rec.Retryable;
      // This flag and the handlers are not part of a record, so they are set anew for each
      // restored transaction.
      t->StorableOnDisk = true;
      t->Priority = priority;
      t->SetDefaultHandlers();
      return t;
    };
    auto t = restore();
    if (!t) {
      log::Errorf("Error when deserializing a transaction: %v", t.error());
      result.failedRecords++;
      continue;
    }
    result.transactions.push_back(std::move(*t));
  }
  return result;
}

}  // namespace kelvane::forwarder::retry
