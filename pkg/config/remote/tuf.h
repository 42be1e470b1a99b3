// Verification of the two signed-metadata repositories (director and
// config) of remote configuration: root, timestamp, snapshot, targets and
// delegated targets, ed25519 signatures over the canonical JSON of
// "signed", on OpenSSL.
//
//   tuf::Client c("director", local, remote);
//   if (auto err = c.Update(now)) ...          // "targets: signature threshold not met (1 of 2)"
//   auto t = c.Target("datadog/2/APM_SAMPLING/x/config");   // verified length, hashes, custom
//
// Update reads the accepted metadata from the local store (the trusted root
// when it holds none), walks root rotations (N+1 signed by N's root keys
// and by its own, consecutive, at most 1000; the final root unexpired),
// then timestamp (never lower), snapshot (as the timestamp says), targets
// and delegations (as the snapshot says, never lower). What verified is
// written to the local store in one commit, after the whole chain passed;
// on any failure nothing is written.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::config::remote::tuf {

// The signed bytes' canonical JSON: sorted keys, no white space, only '"'
// and '\' escaped. Fails on a document that is not JSON.
std::expected<std::string, util::Error> CanonicalJSON(std::string_view json);

// Where metadata and targets come from (the backend's answers).
class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  // A metadata file ("3.root.json", "timestamp.json", "4.snapshot.json",
  // "7.APM_SAMPLING.json"); nullopt when absent.
  virtual std::optional<std::string> GetMeta(const std::string& name) = 0;
  virtual std::optional<std::string> GetTarget(const std::string& path) = 0;
};

// Where accepted metadata is kept ("root.json", "timestamp.json", ...).
class LocalStore {
 public:
  virtual ~LocalStore() = default;
  virtual std::expected<std::map<std::string, std::string>, util::Error> GetMeta() = 0;
  // Writes and deletions in one transaction.
  virtual util::Error Commit(const std::map<std::string, std::string>& set, const std::set<std::string>& del) = 0;
};

struct TargetMeta {
  uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm -> raw digest bytes
  std::optional<std::string> custom;          // the custom object as JSON text
};

struct Limits {
  int maxRootRotations = 1000;
  int maxDelegations = 32;
};

class Client {
 public:
  // `name` is the repository's name in errors; `trustedRoot` the starting
  // root when the local store has none.
  Client(std::string name, LocalStore& local, RemoteStore& remote, std::string trustedRoot, Limits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  util::Error Update(util::Time now);

  // The verified entry of a target (top-level targets, then delegations
  // whose path patterns match, at most Limits::maxDelegations roles).
  std::expected<TargetMeta, util::Error> Target(const std::string& path) const;
  // The top-level targets.
  const std::map<std::string, TargetMeta>& Targets() const;
  // The target's bytes from the remote store, checked against its length and hashes.
  std::expected<std::string, util::Error> Download(const std::string& path) const;

  uint64_t RootVersion() const;
  uint64_t SnapshotVersion() const;
  uint64_t TargetsVersion() const;

  struct State;

 private:
  std::string name_;
  LocalStore& local_;
  RemoteStore& remote_;
  std::string trustedRoot_;
  Limits limits_;
  std::unique_ptr<State> state_;
};

// The verification of a configuration handed on by the agent: the
// director's targets metadata against the director root (rotated through
// the roots the configuration carries), never lower than the last one
// accepted and unexpired, then each file's length and hashes. Keeps the
// accepted root and targets between calls.
class PartialClient {
 public:
  explicit PartialClient(std::string trustedRoot) : root_(std::move(trustedRoot)) {}
  // `files` are (path without the hash prefix, bytes).
  util::Error Verify(const std::vector<std::string>& roots, const std::string& targets,
                     const std::vector<std::pair<std::string, std::string>>& files, util::Time now);

 private:
  std::string root_;
  uint64_t targetsVersion_ = 0;
};

// Hex of bytes (lower case).
std::string Hex(std::string_view bytes);
// SHA-256 / SHA-512 of bytes; empty for another algorithm.
std::string Digest(std::string_view algorithm, std::string_view bytes);
// Shell-pattern match of a path, segment by segment.
bool PathMatches(std::string_view pattern, std::string_view path);

}  // namespace kelvane::config::remote::tuf
