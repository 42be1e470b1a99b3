// kelvane-schema-codec: reads one protobuf message from stdin and writes it
// to stdout in the asked form.
//
//   kelvane-schema-codec SCHEMA MESSAGE proto OUT [--timestamp MS]
//     SCHEMA   taskwatch | process | metrics
//     MESSAGE  a message name, short (CollectorProc) or full
//     OUT      proto | text | json | envelope:N (N the encoding) | check
//              (check: the message's Size is its encoding's length and the
//              encoding decodes to an equal message; prints "ok")
//   kelvane-schema-codec descriptor SCHEMA FILE
//     the compressed descriptor registered for FILE ("agent.proto")
//
// Errors go to stderr with exit status 1. Only the chosen schema is
// registered: the taskwatch and process schemas share their full names.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "agent.kv.h"
#include "cmd/taskwatch/model/envelope.h"
#include "pkg/schema/registry.h"
#include "proto/metrics/relaypack.kv.h"
#include "proto/process/agent.kv.h"
#include "relaypack/process/envelope.h"

using namespace kelvane;

namespace {

// The precision argument bounds the print because a string_view need not end in a null byte.
// Returning 1 lets main report and exit in one statement.
int Fail(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  return 1;
}

int Usage() {
  return Fail(
      "usage: kelvane-schema-codec SCHEMA MESSAGE proto OUT [--timestamp MS]\n"
      "       kelvane-schema-codec descriptor SCHEMA FILE");
}

// Fills the registry that FindMessage and FindFile search, so it has to run before either lookup.
// An unknown schema name registers nothing and gives false.
bool Register(std::string_view schema) {
  if (schema == "taskwatch") {
    taskwatch::model::RegisterSchemaZrsketch();
    taskwatch::model::RegisterSchemaRelaypack();
    taskwatch::model::RegisterSchemaAgent();
  } else if (schema == "process") {
    relaypack::process::RegisterSchemaProtoProcessAgent();
  } else if (schema == "metrics") {
    relaypack::metrics::RegisterSchemaProtoMetricsRelaypack();
  } else {
    return false;
  }
  return true;
}

// Tries the name as given first, so a full name matches at once, then with the schema's package in
// front. For process, CollectorProc is looked up as zephrel.taskwatch.CollectorProc, because that
// schema uses the same package prefix as taskwatch. Taskwatch names get one more try under
// zephrel.relaypack. The result is null when nothing matches.
const schema::MessageType* Find(std::string_view schema, std::string_view name) {
  if (auto* t = schema::FindMessage(name)) return t;
  const std::string_view pkg = schema == "metrics" ? "zephrel.relaypack." : "zephrel.taskwatch.";
  if (auto* t = schema::FindMessage(std::string(pkg) + std::string(name))) return t;
  if (schema == "taskwatch") {
    if (auto* t = schema::FindMessage(std::string("zephrel.relaypack.") + std::string(name))) return t;
  }
  return nullptr;
}

// Writes by length rather than as a C string, since encodings and compressed descriptors can
// contain null bytes.
void Write(std::string_view out) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // This form has its own argument count, four with the program name, so it is handled before the
  // count check for the message form. The descriptor goes out still compressed, and stdin is not
  // read.
  if (argc == 4 && std::string_view(argv[1]) == "descriptor") {
    if (!Register(argv[2])) return Fail(std::string("unknown schema: ") + argv[2]);
    auto* f = schema::FindFile(argv[3]);
    if (f == nullptr) return Fail(std::string("no schema file registered as ") + argv[3]);
    Write(std::string_view(reinterpret_cast<const char*>(f->gz_descriptor.data()), f->gz_descriptor.size()));
    return 0;
  }
  // Five arguments leave the timestamp at 0; seven add the option and its value.
  if (argc != 5 && argc != 7) return Usage();
  const std::string_view schema_name = argv[1];
  const std::string_view message = argv[2];
  const std::string_view in_form = argv[3];
  const std::string_view out_form = argv[4];
  int64_t timestamp = 0;
  if (argc == 7) {
    if (std::string_view(argv[5]) != "--timestamp") return Usage();
    try {
      // stoll throws when the text does not start with a number or the number is out of range;
      // both end in the same message.
      timestamp = std::stoll(argv[6]);
    } catch (...) {
      return Fail(std::string("bad timestamp: ") + argv[6]);
    }
  }
  if (in_form != "proto") return Fail("the input form is proto");
  if (!Register(schema_name)) return Fail(std::string("unknown schema: ") + std::string(schema_name));
  auto* type = Find(schema_name, message);
  // A registered type without a make function cannot be instantiated, so it is reported like a
  // name that was not found.
  if (type == nullptr || type->make == nullptr) return Fail("unknown message: " + std::string(message));

  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto msg = type->make();
  if (auto err = msg->Unmarshal(in)) return Fail(err.message());

  if (out_form == "proto") {
    Write(msg->Marshal());
  } else if (out_form == "check") {
    // Nothing reaches stdout until the size, the decoding and the equality have all held, so "ok"
    // stands for all three.
    const std::string enc = msg->Marshal();
    if (enc.size() != msg->Size()) {
      return Fail("Size " + std::to_string(msg->Size()) + ", encoding " + std::to_string(enc.size()) + " bytes");
    }
    auto back = type->make();
    if (auto err = back->Unmarshal(enc)) return Fail("its own encoding does not decode: " + err.message());
    if (!back->Equals(*msg)) return Fail("decode(encode) differs");
    Write("ok\n");
  } else if (out_form == "text") {
    Write(msg->String() + "\n");
  } else if (out_form == "json") {
    Write(msg->Json() + "\n");
  } else if (out_form.starts_with("envelope:")) {
    int encoding = 0;
    try {
      // The prefix "envelope:" is nine characters long, so "envelope:2" leaves "2" and gives
      // encoding 2.
      encoding = std::stoi(std::string(out_form.substr(9)));
    } catch (...) {
      return Fail("bad encoding: " + std::string(out_form));
    }
    // The view carries a raw pointer to the message, and its two functions cast that pointer back
    // to call Marshal or Json. The message stays owned by msg, which must outlive body.
    schema::BodyView body{msg->FullName(), msg.get(),
                          [](const void* p) { return static_cast<const schema::AnyMessage*>(p)->Marshal(); },
                          [](const void* p) { return static_cast<const schema::AnyMessage*>(p)->Json(); }};
    std::expected<std::string, util::Error> env;
    if (schema_name == "taskwatch") {
      // The type has to be detected before encoding because it goes into the header. A message
      // that has no envelope type fails here.
      auto t = taskwatch::model::DetectMessageType(body);
      if (!t) return Fail(t.error().message());
      env = taskwatch::model::EncodeMessage({.Version = 3, .Encoding = static_cast<uint8_t>(encoding), .Type = *t,
                                             .Timestamp = timestamp},
                                            body);
    } else if (schema_name == "process") {
      // Same steps as for taskwatch, but with the detection and encoding functions of the process
      // schema's own namespace.
      auto t = relaypack::process::DetectMessageType(body);
      if (!t) return Fail(t.error().message());
      env = relaypack::process::EncodeMessage(
          {.Version = 3, .Encoding = static_cast<uint8_t>(encoding), .Type = *t, .Timestamp = timestamp}, body);
    } else {
      return Fail("the metrics schema has no envelope");
    }
    if (!env) return Fail(env.error().message());
    Write(*env);
  } else {
    // The output form is examined only after the input has decoded, so a bad message is reported
    // ahead of a bad form.
    return Fail("unknown output form: " + std::string(out_form));
  }
  return 0;
}
