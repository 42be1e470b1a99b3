// The retry file format: one HttpTransactionProtoCollection message in the
// standard protobuf wire encoding, nothing before or after it.
//
//   HttpTransactionProtoCollection { int32 version = 1;
//                                    repeated HttpTransactionProto values = 2;
//                                    repeated string api_key_ids = 3; }
//   HttpTransactionProto { string Domain = 1; EndpointProto Endpoint = 2;
//                          map<string, HeaderValuesProto> Headers = 3;
//                          bytes Payload = 4; int64 ErrorCount = 5;
//                          int64 CreatedAt = 6; bool Retryable = 7;
//                          TransactionPriorityProto priority = 8; }
//   EndpointProto { string route = 1; string name = 2; }
//   HeaderValuesProto { repeated string values = 1; }
//   enum TransactionPriorityProto { NORMAL = 0; HIGH = 1; }
//
// `api_key_ids` is our own addition: one short SHA-256 fingerprint per API
// key of the writer, in placeholder order, so that a reader with another
// set of keys can tell which key a placeholder stood for. Readers that do
// not know the field skip it.
//
// Decoding treats the bytes as hostile: every length is checked against
// what is left, nesting is fixed by the schema, and a malformed file gives
// an error, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::forwarder::retry {

enum TransactionPriorityProto : int32_t {
  TransactionPriorityProto_NORMAL = 0,
  TransactionPriorityProto_HIGH = 1,
};

struct EndpointProto {
  std::string route;
  std::string name;
};

struct HeaderValuesProto {
  std::vector<std::string> values;
};

struct HttpTransactionProto {
  std::string Domain;
  EndpointProto Endpoint;
  std::map<std::string, HeaderValuesProto> Headers;
  std::string Payload;
  int64_t ErrorCount = 0;
  int64_t CreatedAt = 0;
  bool Retryable = false;
  int32_t priority = TransactionPriorityProto_NORMAL;
};

struct HttpTransactionProtoCollection {
  int32_t version = 1;
  std::vector<HttpTransactionProto> values;
  std::vector<std::string> api_key_ids;
};

// The wire form of `c`.
std::string EncodeCollection(const HttpTransactionProtoCollection& c);
// The message in `data`, or the decoder's error.
[[nodiscard]] std::expected<HttpTransactionProtoCollection, util::Error> DecodeCollection(std::string_view data);

}  // namespace kelvane::forwarder::retry
