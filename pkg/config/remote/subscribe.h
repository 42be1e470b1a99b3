// The process's way to subscribe to a remote-configuration product, for
// components that must not know how (spanhub installs the subscription over
// the agent's local API at start).
//
//   remote::SetSubscribeFunc(fn);                         // at start
//   auto stop = remote::Subscribe(pbgo::LIVE_DEBUGGING, cb);   // error when none is installed
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "pkg/config/remote/messages.h"
#include "pkg/util/error.h"

namespace kelvane::config::remote {

using ConfigCallback = std::function<util::Error(const pbgo::ConfigResponse&)>;
using SubscribeFunc =
    std::function<std::expected<std::function<void()>, util::Error>(int32_t product, ConfigCallback)>;

void SetSubscribeFunc(SubscribeFunc f);
std::expected<std::function<void()>, util::Error> Subscribe(int32_t product, ConfigCallback cb);

}  // namespace kelvane::config::remote
