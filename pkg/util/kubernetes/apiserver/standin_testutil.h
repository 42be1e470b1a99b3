// The API server stand-in (test/apiserver_standin.py) run as a child
// process for the tests: HTTPS on loopback, a CA of its own, one token.
//
//   apiserver::testutil::Standin s(tmp, "t0ken");
//   s.Put("nodes", R"({"metadata":{"name":"node-a"}})");
//   auto cl = apiserver::Client::New(s.Config());
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/kubernetes/apiserver/kubeclient.h"

namespace kelvane::apiserver::testutil {

class Standin {
 public:
  Standin(const std::string& folder, std::string token = "standin-token", int window = 1000);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& url() const { return url_; }
  const std::string& ca() const { return ca_; }
  const std::string& token() const { return token_; }
  // A client configuration for this server with its token.
  ClientConfig Config() const;
  // Writes a kubeconfig for this server and token; returns its path.
  std::string WriteKubeconfig(const std::string& path, const std::string& token = {}) const;

  // Commands; each returns the server's resource version counter after it.
  long Put(std::string_view resource, std::string_view objectJson);
  long Remove(std::string_view resource, std::string_view ns, std::string_view name);
  long Deny(std::string_view resource, std::string_view verb = {});
  long Allow(std::string_view resource, std::string_view verb = {});
  long Window(int n);
  // Open watches get 410 "Expired" and older versions are refused.
  long Expire();
  // Removes an object without a watch event.
  long Drop(std::string_view resource, std::string_view ns, std::string_view name);
  // The server stops (starts again) knowing the resource: 404 with its group and kind.
  long Absent(std::string_view resource);
  long Present(std::string_view resource);

 private:
  long Command(const std::string& line);
  int pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string buf_;
  int port_ = 0;
  std::string url_, ca_, token_;
};

}  // namespace kelvane::apiserver::testutil
