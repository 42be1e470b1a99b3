#include "platform/pdh/pdh_testutil.h"

#include <algorithm>

namespace kelvane::platform::pdh {

void FakePdh::SetEnglishNames(std::vector<std::string> texts, uint32_t status) {
  std::lock_guard lock(mu_);
  english_ = std::move(texts);
  englishStatus_ = status;
}
void FakePdh::SetLocalName(uint32_t index, std::string name) {
  std::lock_guard lock(mu_);
  local_[index] = std::move(name);
}
void FakePdh::SetObject(const std::string& object, std::vector<std::string> counters,
                        std::vector<std::string> instances) {
  std::lock_guard lock(mu_);
  objects_[object] = Object{std::move(counters), std::move(instances), ERROR_SUCCESS};
}
void FakePdh::SetInstances(const std::string& object, std::vector<std::string> instances) {
  std::lock_guard lock(mu_);
  objects_[object].instances = std::move(instances);
}
void FakePdh::SetEnumStatus(const std::string& object, uint32_t status) {
  std::lock_guard lock(mu_);
  objects_[object].enumStatus = status;
}
void FakePdh::SetValue(const std::string& object, const std::string& instance, const std::string& counter,
                       double v) {
  std::lock_guard lock(mu_);
  values_[{object, instance, counter}].value = v;
}
void FakePdh::SetValueStatus(const std::string& object, const std::string& instance, const std::string& counter,
                             uint32_t status, uint32_t cstatus) {
  std::lock_guard lock(mu_);
  auto& r = values_[{object, instance, counter}];
  r.status = status;
  r.cstatus = cstatus;
}
void FakePdh::ClearValueStatus(const std::string& object, const std::string& instance, const std::string& counter) {
  SetValueStatus(object, instance, counter, ERROR_SUCCESS, PDH_CSTATUS_VALID_DATA);
}
void FakePdh::SetAddStatus(const std::string& path, uint32_t status) {
  std::lock_guard lock(mu_);
  addStatus_[path] = status;
}
void FakePdh::SetOpenStatus(uint32_t status) {
  std::lock_guard lock(mu_);
  openStatus_ = status;
}
void FakePdh::SetCollectStatus(uint32_t status) {
  std::lock_guard lock(mu_);
  collectStatus_ = status;
}
void FakePdh::SetMakePathStatus(uint32_t status) {
  std::lock_guard lock(mu_);
  makePathStatus_ = status;
}

int FakePdh::ReadEnglishNamesCalls() const {
  std::lock_guard lock(mu_);
  return englishCalls_;
}
int FakePdh::CollectCalls() const {
  std::lock_guard lock(mu_);
  return collectCalls_;
}
int FakePdh::EnumCalls() const {
  std::lock_guard lock(mu_);
  return enumCalls_;
}
std::vector<std::string> FakePdh::AddedPaths() const {
  std::lock_guard lock(mu_);
  return added_;
}
std::vector<std::string> FakePdh::RemovedPaths() const {
  std::lock_guard lock(mu_);
  return removed_;
}
std::vector<std::string> FakePdh::LivePaths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [h, c] : counters_) out.push_back(c.path);
  std::sort(out.begin(), out.end());
  return out;
}
size_t FakePdh::OpenQueries() const {
  std::lock_guard lock(mu_);
  return queries_.size();
}

uint32_t FakePdh::ReadEnglishNames(std::vector<std::string>* texts) {
  std::lock_guard lock(mu_);
  englishCalls_++;
  if (englishStatus_ != ERROR_SUCCESS) return englishStatus_;
  *texts = english_;
  return ERROR_SUCCESS;
}

uint32_t FakePdh::LookupPerfNameByIndex(uint32_t index, std::string* name) {
  std::lock_guard lock(mu_);
  auto it = local_.find(index);
  if (it == local_.end()) return PDH_INVALID_ARGUMENT;
  *name = it->second;
  return ERROR_SUCCESS;
}

uint32_t FakePdh::EnumObjectItems(std::string_view object, std::vector<std::string>* counters,
                                  std::vector<std::string>* instances) {
  std::lock_guard lock(mu_);
  enumCalls_++;
  auto it = objects_.find(std::string(object));
  if (it == objects_.end()) return PDH_CSTATUS_NO_OBJECT;
  if (it->second.enumStatus != ERROR_SUCCESS) return it->second.enumStatus;
  *counters = it->second.counters;
  *instances = it->second.instances;
  return ERROR_SUCCESS;
}

uint32_t FakePdh::MakeCounterPath(const CounterPathElements& elements, std::string* path) {
  std::lock_guard lock(mu_);
  if (makePathStatus_ != ERROR_SUCCESS) return makePathStatus_;
  if (elements.object.empty() || elements.counter.empty()) return PDH_INVALID_ARGUMENT;
  *path = MakePath(elements);
  return ERROR_SUCCESS;
}

uint32_t FakePdh::OpenQuery(PDH_HQUERY* query) {
  std::lock_guard lock(mu_);
  if (openStatus_ != ERROR_SUCCESS) return openStatus_;
  *query = next_++;
  queries_.insert(*query);
  return ERROR_SUCCESS;
}

uint32_t FakePdh::CloseQuery(PDH_HQUERY query) {
  std::lock_guard lock(mu_);
  if (!queries_.erase(query)) return PDH_INVALID_HANDLE;
  std::erase_if(counters_, [&](const auto& kv) { return kv.second.query == query; });
  return ERROR_SUCCESS;
}

uint32_t FakePdh::Add(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) {
  std::lock_guard lock(mu_);
  if (!queries_.contains(query)) return PDH_INVALID_HANDLE;
  auto st = addStatus_.find(std::string(path));
  if (st != addStatus_.end() && st->second != ERROR_SUCCESS) return st->second;
  CounterPathElements e;
  if (!ParsePath(path, &e)) return PDH_CSTATUS_BAD_COUNTERNAME;
  auto obj = objects_.find(e.object);
  if (obj == objects_.end()) return PDH_CSTATUS_NO_OBJECT;
  if (std::find(obj->second.counters.begin(), obj->second.counters.end(), e.counter) == obj->second.counters.end()) {
    return PDH_CSTATUS_NO_COUNTER;
  }
  *counter = next_++;
  counters_[*counter] = Counter{query, std::string(path), e, std::nullopt};
  added_.emplace_back(path);
  return ERROR_SUCCESS;
}

uint32_t FakePdh::AddCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) {
  return Add(query, path, counter);
}
uint32_t FakePdh::AddEnglishCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) {
  return Add(query, path, counter);
}

uint32_t FakePdh::RemoveCounter(PDH_HCOUNTER counter) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(counter);
  if (it == counters_.end()) return PDH_INVALID_HANDLE;
  removed_.push_back(it->second.path);
  counters_.erase(it);
  return ERROR_SUCCESS;
}

uint32_t FakePdh::CollectQueryData(PDH_HQUERY query) {
  std::lock_guard lock(mu_);
  collectCalls_++;
  if (!queries_.contains(query)) return PDH_INVALID_HANDLE;
  if (collectStatus_ != ERROR_SUCCESS) return collectStatus_;
  for (auto& [h, c] : counters_) {
    if (c.query != query) continue;
    Reading r;
    auto obj = objects_.find(c.e.object);
    const bool present = obj != objects_.end() &&
                         (c.e.instance.empty() ? obj->second.instances.empty()
                                               : std::find(obj->second.instances.begin(), obj->second.instances.end(),
                                                           c.e.instance) != obj->second.instances.end());
    if (!present) {
      r.status = PDH_INVALID_DATA;
      r.cstatus = PDH_CSTATUS_NO_INSTANCE;
    } else {
      auto v = values_.find({c.e.object, c.e.instance, c.e.counter});
      if (v != values_.end()) r = v->second;
    }
    c.sample = r;
  }
  return ERROR_SUCCESS;
}

uint32_t FakePdh::GetFormattedCounterValue(PDH_HCOUNTER counter, uint32_t format,
                                           PDH_FMT_COUNTERVALUE_DOUBLE* value) {
  std::lock_guard lock(mu_);
  if (format != PDH_FMT_DOUBLE) return PDH_INVALID_ARGUMENT;
  auto it = counters_.find(counter);
  if (it == counters_.end()) return PDH_INVALID_HANDLE;
  if (!it->second.sample) {
    value->CStatus = PDH_CSTATUS_INVALID_DATA;
    return PDH_INVALID_DATA;
  }
  const Reading& r = *it->second.sample;
  value->CStatus = r.cstatus;
  value->DoubleValue = r.status == ERROR_SUCCESS ? r.value : 0;
  return r.status;
}

}  // namespace kelvane::platform::pdh
