// The agent's pid file: its process ID in decimal, with no line end.
//
//   if (auto err = pidfile::WritePID("/var/run/kelvane/agent.pid")) return err;
//   ...
//   pidfile::RemovePID("/var/run/kelvane/agent.pid");  // at the stop
//
// A file that names a running process stops the write ("Pidfile already
// exists, please check %s isn't running or remove %s"); a file that cannot
// be read, holds no number or names no running process is overwritten.
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::pidfile {

// Writes the ID of this process into `path`, creating its folders (0755);
// the file is created or truncated with mode 0644.
util::Error WritePID(std::string_view path);

// The same for a given process ID and program path (the path names the
// program in the "already exists" error).
util::Error WritePIDFor(std::string_view path, int pid, std::string_view program);

// Removes the file at `path` only when it holds this process's ID (the
// form WritePID writes, blanks around it allowed): a file another process
// wrote since, or one that holds anything else, stays. True when removed.
bool RemovePID(std::string_view path);
// The same for a given process ID.
bool RemovePIDFor(std::string_view path, long pid);

// True when a process with this ID runs (a zombie does not count).
bool isProcess(long pid);

}  // namespace kelvane::pidfile
