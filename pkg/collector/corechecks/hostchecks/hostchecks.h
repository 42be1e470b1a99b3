// The built-in host checks in one call: "cpu", "memory", "io",
// "file_handle", "uptime", "winproc" and "ntp". The catalog entries are
// made by this explicit call rather than by static initialisers, so a
// static link cannot drop a check whose package nothing else references.
//
//   hostchecks::RegisterHostChecks();  // once, before configurations load
#pragma once

namespace kelvane::collector::corechecks::hostchecks {

// Stores the seven factories in the core-check catalog (again: harmless).
void RegisterHostChecks();

}  // namespace kelvane::collector::corechecks::hostchecks
