// The remote-configuration messages (`zephrel.config`) as plain records, with
// the three forms the agent needs without libprotobuf:
//   - MessagePack, the exchange with the backend: every member, in
//     declaration order, keyed by the member's name, in the smallest forms
//     (MarshalMsg / UnmarshalMsg / Msgsize);
//   - plain JSON, the store's form of a ConfigResponse (declared field
//     names, numbers, standard base64, zero members left out);
//   - protobuf bytes of ConfigResponse and GetConfigsResponse, what the
//     local gRPC services hand on.
//
//   pbgo::LatestConfigsResponse resp;
//   auto rest = resp.UnmarshalMsg(body);   // error paths "ConfigMetas/Roots/2/Version"
//   std::string out; req.MarshalMsg(out);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::msgp {
class StreamReader;
class StreamWriter;
}  // namespace kelvane::msgp

namespace kelvane::config::remote::pbgo {

// The products, by number.
enum Product : int32_t {
  NO_PRODUCT = 0,
  LIVE_DEBUGGING = 1,
  APPSEC = 2,
  RUNTIME_SECURITY = 3,
  APM_SAMPLING = 4,
  TESTING1 = 5,
  TESTING2 = 6,
};
// The enumerator's name, or the decimal text of an unnamed number.
std::string ProductName(int32_t p);
// NO_PRODUCT for a name that is not listed.
int32_t ProductValue(std::string_view name);
// The names of every product, in number order (NO_PRODUCT first).
const std::vector<std::string>& ProductNames();

struct TopMeta {
  uint64_t Version = 0;
  std::string Raw;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const { return 90 + Raw.size() + XXX_unrecognized.size(); }
  friend bool operator==(const TopMeta&, const TopMeta&) = default;
};

struct DelegatedMeta {
  uint64_t Version = 0;
  std::string Role;
  std::string Raw;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const { return 100 + Role.size() + Raw.size() + XXX_unrecognized.size(); }
  friend bool operator==(const DelegatedMeta&, const DelegatedMeta&) = default;
};

struct File {
  std::string Path;
  std::string Raw;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const { return 83 + Path.size() + Raw.size() + XXX_unrecognized.size(); }
  friend bool operator==(const File&, const File&) = default;
};

struct ConfigMetas {
  std::vector<std::optional<TopMeta>> Roots;
  std::optional<TopMeta> Timestamp;
  std::optional<TopMeta> Snapshot;
  std::optional<TopMeta> TopTargets;
  std::vector<std::optional<DelegatedMeta>> DelegatedTargets;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const;
  friend bool operator==(const ConfigMetas&, const ConfigMetas&) = default;
};

struct DirectorMetas {
  std::vector<std::optional<TopMeta>> Roots;
  std::optional<TopMeta> Timestamp;
  std::optional<TopMeta> Snapshot;
  std::optional<TopMeta> Targets;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const;
  friend bool operator==(const DirectorMetas&, const DirectorMetas&) = default;
};

struct LatestConfigsResponse {
  std::optional<::kelvane::config::remote::pbgo::ConfigMetas> ConfigMetas;
  std::optional<::kelvane::config::remote::pbgo::DirectorMetas> DirectorMetas;
  std::vector<std::optional<File>> TargetFiles;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const;
  friend bool operator==(const LatestConfigsResponse&, const LatestConfigsResponse&) = default;
};

struct ClientLatestConfigsRequest {
  std::string Hostname;
  std::string AgentVersion;
  uint64_t CurrentConfigSnapshotVersion = 0;
  uint64_t CurrentConfigRootVersion = 0;
  uint64_t CurrentDirectorRootVersion = 0;
  std::vector<int32_t> Products;
  std::vector<int32_t> NewProducts;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const;
  friend bool operator==(const ClientLatestConfigsRequest&, const ClientLatestConfigsRequest&) = default;
};

struct ConfigResponse {
  uint64_t ConfigSnapshotVersion = 0;
  uint64_t ConfigDelegatedTargetVersion = 0;
  std::vector<std::optional<TopMeta>> DirectoryRoots;
  std::optional<TopMeta> DirectoryTargets;
  std::vector<std::optional<File>> TargetFiles;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  // The same over a stream: EncodeMsg appends to the writer (flushing it
  // only when its buffer is full), DecodeMsg reads one map from the reader.
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const;
  friend bool operator==(const ConfigResponse&, const ConfigResponse&) = default;

  // The store's plain JSON.
  std::string ToJSON() const;
  static std::expected<ConfigResponse, util::Error> FromJSON(std::string_view json);
  // The protobuf form.
  std::string SerializeProto() const;
};

struct GetConfigsRequest {
  int32_t Product = 0;
  uint64_t CurrentConfigProductVersion = 0;
  uint64_t CurrentDirectorRootVersion = 0;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const { return 150 + XXX_unrecognized.size(); }
  friend bool operator==(const GetConfigsRequest&, const GetConfigsRequest&) = default;
};

struct GetConfigsResponse {
  std::vector<std::optional<ConfigResponse>> ConfigResponses;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const;
  friend bool operator==(const GetConfigsResponse&, const GetConfigsResponse&) = default;
};

struct SubscribeConfigRequest {
  uint64_t CurrentConfigSnapshotVersion = 0;
  int32_t Product = 0;
  std::string XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  void MarshalMsg(std::string& out) const;
  std::expected<std::string_view, util::Error> UnmarshalMsg(std::string_view in);
  util::Error EncodeMsg(msgp::StreamWriter& w) const;
  util::Error DecodeMsg(msgp::StreamReader& r);
  size_t Msgsize() const { return 115 + XXX_unrecognized.size(); }
  friend bool operator==(const SubscribeConfigRequest&, const SubscribeConfigRequest&) = default;
};

// `Product` on its own: the bare integer in its signed form.
void MarshalProductMsg(std::string& out, int32_t p);
std::expected<std::string_view, util::Error> UnmarshalProductMsg(std::string_view in, int32_t& p);
util::Error EncodeProductMsg(msgp::StreamWriter& w, int32_t p);
util::Error DecodeProductMsg(msgp::StreamReader& r, int32_t& p);
inline size_t ProductMsgsize() { return 5; }

// The protobuf form of a GetConfigsResponse holding these.
std::string SerializeGetConfigsResponse(const std::vector<ConfigResponse>& configs);

}  // namespace kelvane::config::remote::pbgo
