#include "pkg/aggregator/ckey/ckey.h"

#include "pkg/util/murmur3.h"

namespace kelvane::ckey {

namespace {

// The 64-bit finaliser of MurmurHash3: a bijection that spreads every input
// bit over the whole word.
using util::murmur3_detail::FMix64;

// Distinct constants per part, so that the same hash placed in another part
// mixes to an unrelated value.
constexpr uint64_t kNameSalt = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kHostSalt = 0xbf58476d1ce4e5b9ULL;
constexpr uint64_t kTagsSalt = 0x94d049bb133111ebULL;

}  // namespace

ContextKey Combine(uint64_t name_hash, uint64_t host_hash, uint64_t tags_hash) {
  // Chained rather than XORed side by side: each step folds the next part
  // into the mix of the parts before it, so the parts are positional.
  uint64_t k = FMix64(name_hash ^ kNameSalt);
  k = FMix64(k ^ host_hash ^ kHostSalt);
  k = FMix64(k ^ tags_hash ^ kTagsSalt);
  return k;
}

ContextKey KeyGenerator::Generate(std::string_view name, std::string_view host,
                                  tagset::HashingTagsAccumulator& tags, uint64_t* tagsHash) {
  const uint64_t tags_hash = hg_.Hash(tags);
  if (tagsHash) *tagsHash = tags_hash;
  return Combine(util::Murmur3Sum64(name), HostHash(host), tags_hash);
}

ContextKey KeyGenerator::GenerateWithTagsHash(std::string_view name, std::string_view host, uint64_t tagsHash) {
  return Combine(util::Murmur3Sum64(name), HostHash(host), tagsHash);
}

uint64_t KeyGenerator::HostHash(std::string_view host) {
  if (!lastHostSet_ || host != lastHost_) {
    lastHost_.assign(host);
    lastHostHash_ = util::Murmur3Sum64(host);
    lastHostSet_ = true;
  }
  return lastHostHash_;
}

}  // namespace kelvane::ckey
