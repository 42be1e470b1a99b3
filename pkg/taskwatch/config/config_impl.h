// Test hooks of the taskwatch settings record (config.h).
//
//   config::SetContainerListingForTest([] { return false; });  // a host without containers
//   auto cfg = config::NewDefaultAgentConfig();                 // cfg.Enabled == false
#pragma once

#include <functional>
#include <string>

namespace kelvane::taskwatch::config {

// Replaces the container listing that decides the default of `Enabled`
// (true: the listing worked); an empty function restores the real one.
void SetContainerListingForTest(std::function<bool()> listing);
// Where the host's folders are mounted inside the agent's container
// ("/host"); empty restores it.
void SetHostRootForTest(std::string root);

}  // namespace kelvane::taskwatch::config
