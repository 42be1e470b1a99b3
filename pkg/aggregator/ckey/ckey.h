// Context keys: the 64-bit identity of a metric context (name, host and the
// set of tags), equal for equal contexts whatever the order or repetition
// of the tags.
//
//   ckey::KeyGenerator gen;                       // one per context resolver
//   ckey::ContextKey k = gen.Generate(name, host, tags_buffer);
//   tags_buffer.Reset();
//
// The name, the host and the tag set each go through their own mixing step
// before they are combined, so none of them can stand in for another: name
// "a" with host "b" and name "b" with host "a" get different keys, as do a
// name and a tag with the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/tagset/tagset.h"

namespace kelvane::ckey {

using ContextKey = uint64_t;

inline bool IsZero(ContextKey k) { return k == 0; }

// Combines the hashes of the three parts of a context into its key.
ContextKey Combine(uint64_t name_hash, uint64_t host_hash, uint64_t tags_hash);

class KeyGenerator {
 public:
  KeyGenerator() = default;

  // The key of (name, host, tags). Duplicate tags are removed from `tags`
  // on the way; the caller resets the buffer afterwards. Allocates nothing.
  // `tagsHash`, when given, gets the hash of the tags that went into the key.
  ContextKey Generate(std::string_view name, std::string_view host, tagset::HashingTagsAccumulator& tags,
                      uint64_t* tagsHash = nullptr);
  // The key of (name, host, tags) from the hash of the tags as Generate
  // gave it. Both keep the host's hash for the next call with that host.
  ContextKey GenerateWithTagsHash(std::string_view name, std::string_view host, uint64_t tagsHash);

 private:
  uint64_t HostHash(std::string_view host);

  tagset::HashGenerator hg_;
  std::string lastHost_;
  uint64_t lastHostHash_ = 0;
  bool lastHostSet_ = false;
};

}  // namespace kelvane::ckey
