// The local tagger: runs the tag collectors that apply to this host (pulls
// every 5 seconds, one task per stream collector, detection of undecided
// ones every 30 seconds) and answers tag queries from its tag store.
//
//   auto t = local::NewTagger(collectors::DefaultCatalog());
//   t->Init();                                    // one detection pass, then its tasks
//   auto tags = t->Tag("container_id://3f2a", collectors::HighCardinality);
//   t->Stop();
#pragma once

#include <memory>

#include "pkg/tagger/collectors/types.h"
#include "pkg/tagger/tagger_iface.h"

namespace kelvane::util {
class Clock;
}

namespace kelvane::tagger::local {

// `clock` drives the retry and pull timers and the store (nullptr: real).
std::unique_ptr<Tagger> NewTagger(const collectors::Catalog& catalog, util::Clock* clock = nullptr);

}  // namespace kelvane::tagger::local
