// Where `agent secret-helper read` takes secrets from: files beneath the
// secrets folder, and Kubernetes secrets.
//
//   auto r = providers::ReadSecretFile(folder, "db");          // r.value or r.error
//   auto k = providers::ReadKubernetesSecret(client, "ns/name/key");
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::secrethelper::providers {

// One handle's answer: exactly one of the two is set, except for an empty
// secret.
struct Result {
  std::string value;
  std::string error;
};

// The largest secret read, in bytes.
inline constexpr size_t kMaxSecretSize = 8192;

// The file `handle` names beneath `folder`, opened without ever leaving it:
// an absolute handle, a ".." component that leaves it, or a link that leads
// outside gives "secret %q is outside the secrets directory %q" (or, for a
// link, "not following symlink %q outside of %q"); a link is followed to a
// target inside the folder, relative or absolute. An empty folder reads
// nothing. Only regular files are read (a FIFO or a device is refused at
// once), at most kMaxSecretSize bytes ("secret exceeds max allowed size"); a
// missing one gives "secret does not exist".
Result ReadSecretFile(const std::string& folder, const std::string& handle);

// The file a path names as written (relative to the working folder or
// absolute), when no secrets folder is given: each component, a folder on
// the way as the file itself, is opened as ReadSecretFile opens a handle
// beneath the folder it is in, so a link anywhere in the path is followed
// only to a target inside its own folder ("not following symlink %q outside
// of %q"); ".." is the parent of the folder walked so far.
Result ReadSecretPath(const std::string& path);

// What reads one Kubernetes secret: its data keys and their decoded bytes.
class SecretGetter {
 public:
  virtual ~SecretGetter() = default;
  virtual std::expected<std::map<std::string, std::string>, util::Error> GetSecret(const std::string& ns,
                                                                                   const std::string& name) = 0;
};

// "namespace/name/key": the key of the secret; a namespace or a name that is
// not a DNS-1123 label or subdomain gives the format error.
Result ReadKubernetesSecret(SecretGetter& client, std::string_view id);

}  // namespace kelvane::secrethelper::providers
