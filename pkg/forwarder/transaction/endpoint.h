// Where on a destination a payload goes: a route and a short name that
// keys every per-endpoint counter.
#pragma once

#include <string>

namespace kelvane::transaction {

struct Endpoint {
  // URL path, optionally followed by a query ("/api/v2/series").
  std::string Route;
  // Name of the endpoint ("series_v2").
  std::string Name;

  // The text form is the route.
  const std::string& String() const { return Route; }
};

}  // namespace kelvane::transaction
