// Whether an address lies in one of the host's local IPv4 networks (the
// interfaces are listed anew on each call).
#pragma once

#include <string>

namespace kelvane::connprobe::network {

class LocalNetworkScanner {
 public:
  bool ContainsIP(const std::string& address) const;
};

}  // namespace kelvane::connprobe::network
