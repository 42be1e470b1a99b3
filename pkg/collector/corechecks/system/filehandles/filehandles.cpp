/*
 * Reports one gauge, the "_Total" instance of the Process handle counter. Configure opens that
 * counter and keeps it in counter_; Run reads it, submits the value and commits, so a run with no
 * opened counter returns an error instead of a number.
 */
#include "pkg/collector/corechecks/system/filehandles/filehandles.h"

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/system/filehandles/filehandles_impl.h"

namespace kelvane::collector::corechecks::system::filehandles {

util::Error fhCheck::Configure(const integration::Data& instance, const integration::Data&, const std::string& source) {
  if (auto err = CommonConfigure(instance, source)) return err;
  const std::vector<std::string> total = {"_Total"};
  auto set = pdhutil::GetMultiInstanceCounter("Process", "Handle Count", &total, nullptr);
  if (!set) return set.error();
  counter_.emplace(std::move(*set));
  return {};
}

util::Error fhCheck::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  if (!counter_) return util::Error("file_handle: the check is not configured");
  auto read = counter_->GetAllValues();
  if (read.err) {
    log::Warnf("Error getting handle value %v", read.err);
    return read.err;
  }
  auto it = read.values.find("_Total");
  // A read that succeeds but has no "_Total" entry is reported as 0, whereas a failed read has
  // already returned without sending a gauge.
  const double value = it == read.values.end() ? 0 : it->second;
  log::Debugf("Submitting system.fs.file_handles_in_use %v", value);
  (*sender)->Gauge("system.fs.file_handles.in_use", value, "", {});
  (*sender)->Commit();
  return {};
}

check::CheckPtr New() { return std::make_shared<fhCheck>(); }

void Register() { RegisterCheck(kCheckName, New); }

}  // namespace kelvane::collector::corechecks::system::filehandles
