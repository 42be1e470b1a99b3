// The auditor that keeps delivered positions in "registry.json", and the
// null auditor that keeps none.
//
//   auto a = auditor::New(runPath, "registry.json", std::chrono::hours(23), handle);
//   a->Start();                        // reads the file, then writes it every second
//   a->Channel()->Send(std::move(msg)); // what the senders do
//   a->GetOffset("file:/var/log/app.log");
//   a->Stop();                         // drains, writes a last time
//
// The file is replaced, never rewritten in place: a new file beside it is
// written and synced, then renamed over the old one, so that a crash
// leaves either the old or the new registry.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/status/health/health.h"
#include "pkg/util/clock.h"

namespace kelvane::logs::auditor {

class RegistryAuditor;

std::shared_ptr<RegistryAuditor> New(const std::string& runPath, const std::string& filename, util::Duration ttl,
                                     health::Handle health);

class NullAuditor;
std::shared_ptr<NullAuditor> NewNullAuditor();

}  // namespace kelvane::logs::auditor
