/*
 * Adds up interface counters, holds the process-wide container provider and splits entity names.
 * Register fills the slot once under a mutex and publishes a raw pointer, which ContainerImpl and
 * HasContainerImpl read without locking.
 */
#include "pkg/util/containers/model.h"

#include <atomic>
#include <cstdlib>

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::containers {

InterfaceNetStats ContainerNetStats::SumInterfaces() const {
  InterfaceNetStats s;
  for (const auto& i : Interfaces) {
    // Null entries are allowed and add nothing.
    if (!i) continue;
    s.BytesSent += i->BytesSent;
    s.BytesRcvd += i->BytesRcvd;
    s.PacketsSent += i->PacketsSent;
    s.PacketsRcvd += i->PacketsRcvd;
  }
  return s;
}

namespace {
util::Mutex slotMu;
std::shared_ptr<ContainerImplementation> slot GUARDED_BY(slotMu);  // written once
// The raw pointer stays valid because slot owns the provider and is not replaced once set.
std::atomic<ContainerImplementation*> slotPtr{nullptr};
}  // namespace

void Register(std::shared_ptr<ContainerImplementation> impl) {
  util::MutexLock lock(slotMu);
  if (slot) {
    log::Critical("Trying to set multiple ContainerImplementation");
    return;
  }
  slot = std::move(impl);
  slotPtr.store(slot.get(), std::memory_order_release);
}

bool HasContainerImpl() { return slotPtr.load(std::memory_order_acquire) != nullptr; }

ContainerImplementation& ContainerImpl() {
  ContainerImplementation* p = slotPtr.load(std::memory_order_acquire);
  if (p == nullptr) {
    log::Critical("Trying to get nil ContainerInterface");
    std::fprintf(stderr, "Trying to get nil ContainerInterface\n");
    std::abort();
  }
  return *p;
}

std::pair<std::string, std::string> SplitEntityName(std::string_view name) {
  const size_t sep = name.find("://");
  if (sep == std::string_view::npos) return {};
  return {std::string(name.substr(0, sep)), std::string(name.substr(sep + 3))};
}

}  // namespace kelvane::containers
