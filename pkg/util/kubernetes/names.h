// Kubernetes object names, as the API server accepts them.
#pragma once

#include <string_view>

namespace kelvane::kubernetes {

// A DNS-1123 label: lower-case letters, digits and "-", alphanumeric at
// both ends, at most 63 characters (namespaces, container names).
bool IsDNS1123Label(std::string_view s);

// A DNS-1123 subdomain: labels joined by ".", at most 253 characters (pod
// and secret names).
bool IsDNS1123Subdomain(std::string_view s);

}  // namespace kelvane::kubernetes
