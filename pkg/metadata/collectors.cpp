/*
 * Builds the host and inventories metadata payloads and hands them to the serializer. The host
 * collector enters the registry during static initialisation, while the inventories collector is
 * registered by SetupInventories, because it needs a scheduler and two source functions. Scheduled
 * inventories sends and the expvar value both go through createPayload, so both need a resolvable
 * host name. They treat its failure differently: a send returns the error, while the expvar logs
 * it and shows a default payload.
 */
#include <utility>

#include "pkg/config/config.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/metadata/inventory.h"
#include "pkg/metadata/metadata.h"
#include "pkg/metadata/v5/v5.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::metadata {

namespace {

// Registered at program initialisation.
const bool kHostRegistered = [] {
  RegisterCollector("host", std::make_shared<HostCollector>());
  return true;
}();

// Resolves the host name on each call with a background context, so the context given to Send does
// not govern this lookup.
std::expected<inventories::Payload, util::Error> createPayload(const inventories::AutoConfigFunc& ac,
                                                               const inventories::InstanceIDsFunc& coll) {
  auto hn = hostname::GetHostname(util::Background());
  if (!hn) {
    return std::unexpected(util::Errorf("unable to submit inventories metadata payload, no hostname: %s", hn.error()));
  }
  return inventories::GetPayload(*hn, ac, coll);
}

class InventoriesCollector final : public Collector, public CollectorWithInit {
 public:
  // The scheduler is borrowed, not owned: it must outlive this collector and the callback that
  // Init hands out.
  InventoriesCollector(inventories::AutoConfigFunc ac, inventories::InstanceIDsFunc coll, Scheduler* sc)
      : ac_(std::move(ac)), coll_(std::move(coll)), sc_(sc) {}

  util::Error Send(const util::Context&, serializer::MetricSerializer* srl) override {
    // A missing serializer counts as success here, whereas HostCollector::Send reports it as an
    // error.
    if (!srl) return {};
    auto p = createPayload(ac_, coll_);
    if (!p) return p.error();
    if (util::Error err = srl->SendMetadata(*p)) {
      return util::Errorf("unable to submit inventories payload, %s", err);
    }
    return {};
  }

  util::Error Init() override {
    inventories::InitializeData(sc_->Cfg());
    // A local copy of the pointer lets the callback capture the scheduler alone, without holding
    // `this`.
    Scheduler* sc = sc_;
    return inventories::StartMetadataUpdatedTask(
        [sc](const std::string& name, util::Duration delay) { sc->TriggerAndResetCollectorTimer(name, delay); },
        std::chrono::seconds(sc_->Cfg().GetInt("inventories_min_interval")));
  }

 private:
  inventories::AutoConfigFunc ac_;
  inventories::InstanceIDsFunc coll_;
  Scheduler* sc_;
};

}  // namespace

bool HostCollectorRegistered() { return kHostRegistered; }

util::Error HostCollector::Send(const util::Context& ctx, serializer::MetricSerializer* srl) {
  (void)kHostRegistered;
  hostname::HostnameData hn;
  if (auto d = hostname::GetHostnameData(ctx)) hn = *d;
  auto payload = v5::GetPayload(ctx, hn);
  if (!srl) return util::Error("unable to submit host metadata payload, no serializer");
  if (util::Error err = srl->SendHostMetadata(*payload)) {
    return util::Errorf("unable to submit host metadata payload, %s", err);
  }
  return {};
}

util::Error SetupInventories(Scheduler& s, inventories::AutoConfigFunc ac, inventories::InstanceIDsFunc coll) {
  // Both functions are copied here because they are moved into the expvar set-up below.
  // Registration comes first, since AddCollector refers to the collector by name only. If
  // AddCollector fails, the expvar is not published.
  RegisterCollector("inventories", std::make_shared<InventoriesCollector>(ac, coll, &s));
  if (util::Error err =
          s.AddCollector("inventories", std::chrono::seconds(s.Cfg().GetInt("inventories_max_interval")))) {
    return err;
  }
  SetupInventoriesExpvar(std::move(ac), std::move(coll));
  return {};
}

void SetupInventoriesExpvar(inventories::AutoConfigFunc ac, inventories::InstanceIDsFunc coll) {
  auto fn = std::make_shared<expvar::Func>([ac = std::move(ac), coll = std::move(coll)]() -> std::string {
    log::Debug("Creating inventory payload for expvar");
    auto p = createPayload(ac, coll);
    if (!p) {
      log::Errorf("Could not create inventory payload for expvar: %s", p.error());
      // Replaces the error with a default payload, so that the dereference below has a value to
      // work on.
      p = inventories::Payload{};
    }
    auto json = p->MarshalJSON();
    return json ? *json : std::string("{}");
  });
  // Published once per process; a second setup keeps the first value.
  (void)expvar::Publish("inventories", fn);
}

}  // namespace kelvane::metadata
