// The event-log input's per-event work: an entry of the journal rendered as
// event XML, and a rendered event (2 KB, 8 named values) turned into its
// log message.
#include <benchmark/benchmark.h>

#include "pkg/logs/input/windowsevent/windowsevent.h"
#include "platform/eventlog/journal.h"

namespace {

namespace evt = ::kelvane::platform::eventlog;
namespace we = ::kelvane::logs::input::windowsevent;

evt::JournalEntry Entry() {
  evt::JournalEntry e;
  e.fields = {{"_TRANSPORT", "journal"}, {"SYSLOG_IDENTIFIER", "KelBar"}, {"KELVANE_EVENT_ID", "7036"},
              {"PRIORITY", "6"}, {"_PID", "4242"}, {"_HOSTNAME", "bench-host"}, {"_COMM", "kelbar"},
              {"MESSAGE", "The Spooler service entered the running state & <more>."}};
  for (int i = 0; i < 8; i++) {
    e.fields.emplace_back("KELVANE_DATA", "param" + std::to_string(i) + "=" + std::string(40, 'a' + i));
  }
  e.realtimeUsec = 1797722334356618;
  e.cursor = "s=a7404cb6499d47ca88ac7c6f37fe38cf;i=3f;b=26a803d9c4054caf81b9ed4d8401f724;m=63b3a4f26;t=66304d924e48a;"
             "x=58bf655a1ea025f5";
  return e;
}

void BM_EventLog_RenderXml(benchmark::State& state) {
  const evt::JournalEntry e = Entry();
  evt::EventRecord rec = evt::FieldsFromEntry(e);
  for (auto _ : state) {
    evt::RenderXml(e, rec);
    benchmark::DoNotOptimize(rec.xml.data());
  }
}
BENCHMARK(BM_EventLog_RenderXml);

void BM_EventLog_ToMessage(benchmark::State& state) {
  // A 2 KB event with 8 named values, as the journal reader renders it.
  evt::JournalEntry e = Entry();
  e.fields[7].second = std::string(1200, 'm');
  evt::EventRecord rec = evt::RecordFromEntry(e);
  we::RichEvent ev{rec.xml, *rec.message, "", "", *rec.levelName};
  auto cfg = std::make_shared<kelvane::logs::config::LogsConfig>();
  auto source = kelvane::logs::config::NewLogSource("bench", cfg);
  kelvane::logs::message::MessageChan out(1);
  we::Tailer tailer(source, {"Application", "*"}, &out, nullptr);
  state.counters["event_bytes"] = static_cast<double>(ev.xmlEvent.size() + ev.message.size());
  for (auto _ : state) {
    auto msg = tailer.toMessage(ev);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_EventLog_ToMessage);

}  // namespace
