// A reflector: lists every object of one kind (in one namespace or all),
// hands the list to its store, then watches from the list's version and
// hands each change on; lists again when the watch ends or the version
// has expired, and calls the store's Resync on every resync period.
//
//   kubestatemetrics::Reflector r(client, kind.resource, "", &store, std::chrono::minutes(5));
//   r.Start(ctx);        // one thread, "ksm-reflector"; ends with ctx
//   r.Stop();            // cancels and joins
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"

namespace kelvane::kubestatemetrics {

// What a reflector writes to.
class ReflectorStore {
 public:
  virtual ~ReflectorStore() = default;
  virtual util::Error Add(const apiserver::Object& obj) = 0;
  virtual util::Error Update(const apiserver::Object& obj) = 0;
  virtual util::Error Delete(const apiserver::Object& obj) = 0;
  virtual util::Error Replace(const std::vector<apiserver::Object>& objs, const std::string& resourceVersion) = 0;
  virtual util::Error Resync() = 0;

  // A list handed over page by page, so that no more than a page of
  // objects is held beside the store: BeginList, ListedPage for each page,
  // EndList once the list is whole (not after a list that failed). The
  // store then holds what Replace with all the pages' objects would have
  // left. By default the pages are gathered and given to Replace.
  virtual void BeginList() { listed_.clear(); }
  virtual void ListedPage(std::vector<apiserver::Object>&& page) {
    for (auto& o : page) listed_.push_back(std::move(o));
  }
  virtual util::Error EndList(const std::string& resourceVersion) {
    util::Error err = Replace(listed_, resourceVersion);
    listed_.clear();
    return err;
  }

 private:
  std::vector<apiserver::Object> listed_;
};

// A list and a watch of one kind in one namespace ("" for all).
struct ListWatch {
  std::shared_ptr<apiserver::Client> client;
  apiserver::Resource resource;
  std::string ns;
};

class Reflector {
 public:
  Reflector(ListWatch lw, ReflectorStore* store, util::Duration resync);
  ~Reflector();
  Reflector(const Reflector&) = delete;
  Reflector& operator=(const Reflector&) = delete;

  void Start(const util::Context& parent);
  void Stop();
  // Full lists made so far (tests).
  uint64_t Lists() const { return lists_.load(); }

  // One list into the store; the list's version (exposed for the tests).
  std::expected<std::string, util::Error> ListAndReplace(const util::Context& ctx);

 private:
  void Run(util::Context ctx);

  ListWatch lw_;
  ReflectorStore* store_;
  util::Duration resync_;
  util::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<uint64_t> lists_{0};
};

}  // namespace kelvane::kubestatemetrics
