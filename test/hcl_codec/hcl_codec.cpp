// kelvane-hcl-codec: the store's HCL codec between stdin and stdout.
//
//   kelvane-hcl-codec read    an HCL document in, its settings out as JSON
//   kelvane-hcl-codec write   a JSON object in, the HCL document out
//
// Errors go to stderr with exit status 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "pkg/cascara/codecs.h"

namespace cascara = kelvane::cascara;

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "read" && mode != "write") return Fail("usage: kelvane-hcl-codec read|write");
  const std::string in(std::istreambuf_iterator<char>(std::cin), {});
  auto doc = mode == "read" ? cascara::ParseHclDocument(in) : cascara::ParseJsonDocument(in);
  if (!doc) return Fail(doc.error().message());
  auto out = mode == "read" ? cascara::WriteJsonDocument(*doc) : cascara::WriteHclDocument(*doc);
  if (!out) return Fail(out.error().message());
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
