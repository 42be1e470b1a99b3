// The encoded tag buffer of CollectorConnections (field encodedTags): the
// tag sets of the hosts and resources the message mentions, each found by
// its tagIndex. Version 1 stores the tags inside each set, version 2 stores
// 4-byte offsets of shared tag entries after a 4-byte base.
//
//   for (auto& t : process::GetHostTags(conns, host)) ...
//   process::IterateTags(buf, idx, [](int i, int n, std::string tag) { return true; });
//
// A malformed buffer never makes the reader look outside it: the set is cut
// where its data ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/process/agent.kv.h"

namespace kelvane::relaypack::process {

// The callback gets (position, count of the set, tag text) and returns
// whether to go on.
using TagCallback = std::function<bool(int i, int n, std::string tag)>;

std::vector<std::string> GetTagsAt(std::string_view buf, int64_t tag_index);
void IterateTagsAt(std::string_view buf, int64_t tag_index, const TagCallback& cb);

std::vector<std::string> GetHostTags(const CollectorConnections& c, const Host& h);
void IterateHostTags(const CollectorConnections& c, const Host& h, const TagCallback& cb);
std::vector<std::string> GetResourceTags(const CollectorConnections& c, const ResourceMetadata& r);
void IterateResourceTags(const CollectorConnections& c, const ResourceMetadata& r, const TagCallback& cb);
std::vector<std::string> GetTags(const CollectorConnections& c, int64_t tag_index);

}  // namespace kelvane::relaypack::process
