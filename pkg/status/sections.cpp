// The thirteen sections of the text status report, written as code over
// the decoded record. Each function appends whole lines to `out`.
#include "pkg/status/internal/sections.h"

#include "pkg/diagnose/color.h"

namespace kelvane::status::sections {
namespace {

class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  void Line(int indent, std::string_view text) {
    s_.append(static_cast<size_t>(indent), ' ');
    s_.append(text);
    s_ += '\n';
  }
  void Blank() { s_ += '\n'; }
  // A heading framed by two lines of `width` "=".
  void Framed(std::string_view title, size_t width) {
    Line(0, std::string(width, '='));
    Line(0, title);
    Line(0, std::string(width, '='));
  }
  // A heading at indent 2 underlined by `width` "=".
  void Heading(std::string_view title, size_t width) {
    Line(2, title);
    Line(2, std::string(width, '='));
  }
  std::string& str() { return s_; }

 private:
  std::string& s_;
};

}  // namespace

void Header(std::string& s, Value d) {
  Out o(s);
  const std::string dashes = PrintDashes(d["title"].Plain(), "=");
  o.Line(0, dashes);
  o.Line(0, d["title"].Plain());
  o.Line(0, dashes);
  o.Blank();
  o.Line(2, "Status date: " + FormatUnixTime(d["time_nano"]));
  o.Line(2, "Agent start: " + FormatUnixTime(d["agent_start_nano"]));
  o.Line(2, "Pid: " + d["pid"].Plain());
  o.Line(2, "Runtime Version: " + d["runtime_version"].Plain());
  if (d["python_version"]) o.Line(2, "Python Version: " + d["python_version"].Plain());
  o.Line(2, "Build arch: " + d["build_arch"].Plain());
  o.Line(2, "Agent flavor: " + d["flavor"].Plain());
  Value workers = d["runnerStats"]["Workers"];
  if (workers && workers["Count"]) o.Line(2, "Check Runners: " + workers["Count"].Plain());
  Value config = d["config"];
  if (config["log_file"]) o.Line(2, "Log File: " + config["log_file"].Plain());
  o.Line(2, "Log Level: " + config["log_level"].Plain());
  o.Blank();
  o.Heading("Paths", 5);
  o.Line(4, "Config File: " + (d["conf_file"] ? d["conf_file"].Plain() : std::string("There is no config file")));
  o.Line(4, "conf.d: " + config["confd_path"].Plain());
  if (config["additional_checksd"]) o.Line(4, "checks.d: " + config["additional_checksd"].Plain());
  o.Blank();
  o.Heading("Clocks", 6);
  Value ntp = d["ntpOffset"];
  if (ntp) {
    o.Line(4, "NTP offset: " + HumanizeDuration(ntp, "s"));
    if (ntp.IsNumber() && NTPWarning(ntp.Number())) {
      o.Line(4, diagnose::Yellow("NTP offset is high. Zephrel may ignore metrics sent by this Agent."));
    }
  }
  o.Line(4, "System time: " + FormatUnixTime(d["time_nano"]));
  Value hostinfo = d["hostinfo"];
  if (hostinfo) {
    o.Blank();
    o.Heading("Host Info", 9);
    hostinfo.Each([&](std::string_view k, Value v) {
      if (k == "hostname" || k == "hostid" || !v) return;
      std::string text;
      if (k == "bootTime") {
        text = FormatUnixTime(v);
      } else if (k == "uptime") {
        text = HumanizeDuration(v, "s");
      } else {
        text = v.Plain();
      }
      o.Line(4, std::string(k) + ": " + text);
    });
  }
  o.Blank();
  o.Heading("Hostnames", 9);
  d["metadata"]["meta"].Each([&](std::string_view k, Value v) {
    if (k == "timezones" || !v) return;
    o.Line(4, std::string(k) + ": " + v.Plain());
  });
  Value tags = d["hostTags"];
  if (tags.IsList() && tags.Len() > 0) {
    o.Line(4, "host tags:");
    tags.Items([&](Value t) { o.Line(6, t.Plain()); });
  }
  Value hn = d["hostnameStats"];
  o.Line(4, "hostname provider: " + hn["provider"].Plain());
  // A record without the errors map lists no unused providers and goes on.
  Value errors = hn["errors"];
  if (errors.Len() > 0 && (errors.IsMap() || errors.IsList())) o.Line(4, "unused hostname providers:");
  errors.Each([&](std::string_view k, Value v) {
    if (k == "all") return;
    o.Line(6, std::string(k) + ": " + v.Plain());
  });
  if (errors["all"]) o.Line(4, "error: " + errors["all"].Plain());
  o.Blank();
  o.Heading("Metadata", 8);
  d["agent_metadata"].Each([&](std::string_view k, Value v) { o.Line(4, std::string(k) + ": " + v.Plain()); });
  if (d["TransportWarnings"]) {
    o.Blank();
    o.Heading("Transport Proxy Warnings", 24);
    const char* enable = "Enable the new behavior now with no_proxy_nonexact_match: true";
    auto block = [&](const char* key, const char* text) {
      Value m = d[key];
      if (!m) return;
      o.Line(4, text);
      o.Line(4, enable);
      m.Each([&](std::string_view host, Value) { o.Line(6, host); });
    };
    block("NoProxyIgnoredWarningMap",
          "The requests to the following hosts use a proxy - but will ignore the proxy in future Agent versions "
          "based on the no_proxy setting.");
    block("NoProxyUsedInFuture",
          "The following hosts did not use a proxy - but will use the proxy in future Agent versions with the "
          "no_proxy setting.");
    block("NoProxyChanged", "The following hosts proxy behavior will change in a future Agent version.");
  }
  o.Blank();
}

void Collector(std::string& s, Value d) {
  Out o(s);
  o.Framed("Collector", 9);
  Value pyErrors = d["pythonInit"]["Errors"];
  if (pyErrors) {
    o.Blank();
    o.Heading("Error initializing Python", 25);
    pyErrors.Items([&](Value e) { o.Line(4, "- " + e.Plain()); });
  }
  o.Blank();
  o.Heading("Running Checks", 14);
  Value runner = d["RunnerStats"];
  if (runner) {
    if (!runner["Runs"] && !runner["Checks"]) o.Line(4, "No checks have run yet");
    Value metadata = d["CheckMetadata"];
    runner["Checks"].Each([&](std::string_view name, Value instances) {
      o.Blank();
      const std::string version = CheckVersion(instances);
      std::string title(name);
      std::string dashes = PrintDashes(name, "-");
      if (!version.empty()) {
        title += " (" + version + ")";
        dashes += PrintDashes(version, "-") + "---";
      }
      o.Line(4, title);
      o.Line(4, dashes);
      instances.Each([&](std::string_view, Value st) {
        o.Line(6, "Instance ID: " + st["CheckID"].Plain() + " " + CheckStatus(st));
        o.Line(6, "Configuration Source: " + st["CheckConfigSource"].Plain());
        o.Line(6, "Total Runs: " + Humanize(st["TotalRuns"]));
        o.Line(6, "Metric Samples: Last Run: " + Humanize(st["MetricSamples"]) +
                      ", Total: " + Humanize(st["TotalMetricSamples"]));
        o.Line(6, "Events: Last Run: " + Humanize(st["Events"]) + ", Total: " + Humanize(st["TotalEvents"]));
        st["TotalEventPlatformEvents"].Each([&](std::string_view k, Value total) {
          o.Line(6, std::string(k) + ": Last Run: " + Humanize(st["EventPlatformEvents"][k]) +
                        ", Total: " + Humanize(total));
        });
        o.Line(6, "Service Checks: Last Run: " + Humanize(st["ServiceChecks"]) +
                      ", Total: " + Humanize(st["TotalServiceChecks"]));
        o.Line(6, "Average Execution Time : " + HumanizeDuration(st["AverageExecutionTime"], "ms"));
        o.Line(6, "Last Execution Date : " + FormatUnixTime(st["UpdateTimestamp"]));
        o.Line(6, "Last Successful Execution Date : " +
                      (st["LastSuccessDate"] ? FormatUnixTime(st["LastSuccessDate"]) : std::string("Never")));
        if (metadata) {
          Value entry = metadata[st["CheckID"].Text()];
          if (entry) {
            o.Line(6, "metadata:");
            entry.Each([&](std::string_view k, Value v) { o.Line(8, std::string(k) + ": " + v.Plain()); });
          }
        }
        Value lastError = st["LastError"];
        if (lastError) {
          o.Line(6, "Error: " + LastErrorMessage(lastError.Plain()));
          o.Line(6, LastErrorTraceback(lastError.Plain()));
        } else {
          o.Blank();
        }
        st["LastWarnings"].Items([&](Value w) {
          o.Line(6, "Warning: " + w.Plain());
          o.Blank();
        });
      });
    });
  }
  Value py3 = d["pyLoaderStats"]["Py3Warnings"];
  if (py3) {
    o.Heading("Python 3 Linter Warnings", 23);
    py3.Each([&](std::string_view name, Value warnings) {
      o.Line(6, name);
      o.Line(6, PrintDashes(name, "-"));
      warnings.Items([&](Value w) { o.Line(8, w.Plain()); });
      o.Blank();
    });
  }
  Value confErrors = d["pyLoaderStats"]["ConfigureErrors"];
  if (confErrors) {
    o.Heading("Check Initialization Errors", 27);
    o.Blank();
    o.Blank();
    confErrors.Each([&](std::string_view name, Value errs) {
      o.Line(6, name);
      o.Line(6, PrintDashes(name, "-"));
      int i = 0;
      errs.Items([&](Value e) {
        o.Blank();
        o.Line(6, "instance " + std::to_string(i++) + ":");
        o.Blank();
        o.Line(8, e.Plain());
      });
    });
  }
  Value adErrors = d["AutoConfigStats"]["ConfigErrors"];
  if (adErrors) {
    o.Heading("Config Errors", 14);
    adErrors.Each([&](std::string_view name, Value e) {
      o.Line(4, name);
      o.Line(4, PrintDashes(name, "-"));
      o.Line(6, e.Plain());
    });
  }
  Value loaderErrors = d["CheckSchedulerStats"]["LoaderErrors"];
  if (loaderErrors) {
    o.Heading("Loading Errors", 14);
    loaderErrors.Each([&](std::string_view name, Value loaders) {
      o.Line(4, name);
      o.Line(4, PrintDashes(name, "-"));
      loaders.Each([&](std::string_view loader, Value e) {
        o.Line(6, std::string(loader) + ":");
        o.Line(8, e.Plain());
        o.Blank();
      });
    });
  }
}

namespace {

void JMXChecks(Out& o, Value checks) {
  if (!checks) {
    o.Line(4, "no checks");
    o.Blank();
    return;
  }
  checks.Each([&](std::string_view name, Value instances) {
    o.Line(4, name);
    instances.Items([&](Value inst) {
      inst.Each([&](std::string_view k, Value v) { o.Line(6, std::string(k) + " : " + v.Plain()); });
    });
  });
}

}  // namespace

void Beanpoll(std::string& s, Value d) {
  Out o(s);
  o.Framed("Beanpoll", 8);
  Value startup = d["JMXStartupError"];
  if (startup["LastError"]) {
    o.Blank();
    o.Heading("JMX startup errors", 18);
    o.Line(4, "Error: " + startup["LastError"].Plain());
    o.Line(4, "Date: " + FormatUnixTime(startup["Timestamp"]));
  }
  Value jmx = d["JMXStatus"];
  if (!jmx) return;
  o.Blank();
  o.Heading("Information", 18);
  jmx["info"].Each([&](std::string_view k, Value v) { o.Line(4, std::string(k) + " : " + v.Plain()); });
  if (jmx["errors"]) o.Line(4, "Socket errors: " + jmx["errors"].Plain());
  if (!jmx["timestamp"] && !jmx["checks"]) {
    o.Line(2, "no JMX status available");
    return;
  }
  o.Heading("Initialized checks", 18);
  JMXChecks(o, jmx["checks"]["initialized_checks"]);
  o.Heading("Failed checks", 13);
  JMXChecks(o, jmx["checks"]["failed_checks"]);
}

void Forwarder(std::string& s, Value d) {
  Out o(s);
  o.Framed("Forwarder", 9);
  o.Blank();
  Value tx = d["Transactions"];
  if (tx) {
    o.Heading("Transactions", 12);
    static const std::string_view kSkipped[] = {"InputBytesByEndpoint",
                                                "InputCountByEndpoint",
                                                "DroppedByEndpoint",
                                                "RequeuedByEndpoint",
                                                "RetriedByEndpoint",
                                                "Success",
                                                "SuccessByEndpoint",
                                                "SuccessBytesByEndpoint",
                                                "Errors",
                                                "ErrorsByType",
                                                "HTTPErrors",
                                                "HTTPErrorsByCode",
                                                "ConnectionEvents"};
    tx.Each([&](std::string_view k, Value v) {
      for (auto skip : kSkipped) {
        if (k == skip) return;
      }
      o.Line(4, std::string(k) + ": " + Humanize(v));
    });
    auto block = [&](const char* title, size_t width, const char* total, const char* by, const char* byKey) {
      if (!tx[total]) return;
      o.Blank();
      o.Heading(title, width);
      o.Line(4, "Total number: " + tx[total].Plain());
      o.Line(4, by);
      tx[byKey].Each([&](std::string_view k, Value v) {
        if (v) o.Line(6, std::string(k) + ": " + Humanize(v));
      });
    };
    block("Transaction Successes", 21, "Success", "Successes By Endpoint:", "SuccessByEndpoint");
    block("Transaction Errors", 18, "Errors", "Errors By Type:", "ErrorsByType");
    block("HTTP Errors", 18, "HTTPErrors", "HTTP Errors By Code:", "HTTPErrorsByCode");
  }
  o.Blank();
  o.Heading("On-disk storage", 15);
  Value storage = d["FileStorage"];
  if (d["config"]["forwarder_storage_max_size_in_bytes"]) {
    if (storage["CurrentSizeInBytes"]) {
      o.Line(4, "Disk usage in bytes: " + storage["CurrentSizeInBytes"].Plain());
      o.Line(4, "Current number of files: " + storage["FilesCount"].Plain());
      o.Line(4, "Number of files dropped: " + storage["FilesRemovedCount"].Plain());
      o.Line(4, "Deserialization errors count: " + storage["DeserializeErrorsCount"].Plain());
      o.Line(4, "Outdated files removed at startup: " + d["RemovalPolicy"]["OutdatedFilesCount"].Plain());
    } else {
      o.Line(4, "Enabled, not in-use.");
    }
  } else {
    o.Line(4, "On-disk storage is disabled. Configure `forwarder_storage_max_size_in_bytes` to enable it.");
  }
  if (d["APIKeyStatus"]) {
    o.Blank();
    o.Heading("API Keys status", 15);
    d["APIKeyStatus"].Each([&](std::string_view k, Value v) { o.Line(4, std::string(k) + ": " + v.Plain()); });
  }
  o.Blank();
}

void Endpoints(std::string& s, Value d) {
  Out o(s);
  o.Framed("Endpoints", 10);
  if (d) {
    d.Each([&](std::string_view endpoint, Value keys) {
      o.Line(2, std::string(endpoint) + " - API Key" + (keys.Len() > 1 ? "s" : "") + " ending with:");
      keys.Items([&](Value k) { o.Line(6, "- " + k.Plain()); });
    });
  } else {
    o.Blank();
    o.Line(2, "No endpoints information. The agent may be misconfigured.");
  }
  o.Blank();
}

void LogsAgent(std::string& s, Value d) {
  Out o(s);
  o.Framed("Logs Agent", 10);
  o.Blank();
  const bool running = static_cast<bool>(d["is_running"]);
  if (!running) {
    o.Blank();
    o.Line(2, "Logs Agent is not running");
  }
  d["endpoints"].Items([&](Value e) { o.Line(4, e.Plain()); });
  if (!d["use_http"] && running) {
    o.Blank();
    o.Line(4,
           "You are currently sending Logs to Zephrel through TCP (either because logs_config.use_tcp or "
           "logs_config.socks5_proxy_address is set or the HTTP connectivity test has failed). To benefit from "
           "increased reliability and better network performances, we strongly encourage switching over to "
           "compressed HTTPS which is now the default protocol.");
    o.Blank();
  }
  d["metrics"].Each([&](std::string_view k, Value v) { o.Line(4, std::string(k) + ": " + v.Plain()); });
  auto list = [&](const char* key, const char* title, size_t width) {
    Value l = d[key];
    if (!l) return;
    o.Blank();
    o.Heading(title, width);
    l.Items([&](Value e) { o.Line(4, e.Plain()); });
  };
  list("errors", "Errors", 6);
  list("warnings", "Warnings", 8);
  d["integrations"].Items([&](Value integ) {
    o.Blank();
    const std::string name = integ["name"].Plain();
    o.Line(2, name);
    o.Line(2, std::string(StringLength(name), '-'));
    integ["sources"].Items([&](Value src) {
      o.Line(4, "- Type: " + src["type"].Plain());
      src["configuration"].Each([&](std::string_view k, Value v) { o.Line(6, std::string(k) + ": " + v.Plain()); });
      o.Line(6, "Status: " + src["status"].Plain());
      src["messages"].Items([&](Value m) { o.Line(8, m.Plain()); });
      if (src["inputs"]) {
        o.Line(6, "Inputs:");
        src["inputs"].Items([&](Value in) { o.Line(8, in.Plain()); });
      }
      o.Line(6, "BytesRead: " + src["bytes_read"].Plain());
      o.Line(6, "Average Latency (ms): " + src["all_time_avg_latency"].Plain());
      o.Line(6, "24h Average Latency (ms): " + src["recent_avg_latency"].Plain());
      o.Line(6, "Peak Latency (ms): " + src["all_time_peak_latency"].Plain());
      o.Line(6, "24h Peak Latency (ms): " + src["recent_peak_latency"].Plain());
      src["info"].Each([&](std::string_view k, Value values) {
        if (values.IsList() && values.Len() == 1) {
          values.Items([&](Value v) { o.Line(6, std::string(k) + ": " + v.Plain()); });
        } else {
          o.Line(6, std::string(k) + ":");
          values.Items([&](Value v) { o.Line(8, v.Plain()); });
        }
      });
    });
  });
  o.Blank();
}

void Deepsense(std::string& s, Value d) {
  Out o(s);
  o.Blank();
  o.Framed("Deepsense", 12);
  if (d["Errors"]) {
    o.Line(2, "Deepsense is not running:");
    o.Blank();
    o.Line(4, "Errors");
    o.Line(4, "======");
    o.Line(4, d["Errors"].Plain());
  } else {
    o.Line(0, "Deepsense is running");
  }
  Value clients = d["wirelook"]["state"]["clients"];
  if (clients) {
    o.Blank();
    o.Line(2, "Connection Clients: " + std::to_string(clients.Len()));
  }
  o.Blank();
}

void APM(std::string& s, Value d) {
  Out o(s);
  o.Framed("APM Agent", 9);
  if (d["error"]) {
    o.Line(2, "Status: Not running or unreachable on localhost:" + d["port"].Plain() + ".");
    o.Line(2, "Error: " + d["error"].Plain());
    o.Blank();
    return;
  }
  o.Line(2, "Status: Running");
  o.Line(2, "Pid: " + d["pid"].Plain());
  o.Line(2, "Uptime: " + d["uptime"].Plain() + " seconds");
  o.Line(2, "Mem alloc: " + Humanize(d["memstats"]["Alloc"]) + " bytes");
  Value config = d["config"];
  o.Line(2, "Hostname: " + config["Hostname"].Plain());
  o.Line(2, "Receiver: " + config["ReceiverHost"].Plain() + ":" + config["ReceiverPort"].Plain());
  o.Line(2, "Endpoints:");
  config["Endpoints"].Items([&](Value e) { o.Line(4, e["Host"].Plain()); });
  o.Blank();
  o.Heading("Receiver (previous minute)", 26);
  Value receiver = d["receiver"];
  if (receiver.IsList() && receiver.Len() == 0) o.Line(4, "No traces received in the previous minute.");
  receiver.Items([&](Value r) {
    if (r["Lang"]) {
      o.Line(4, "From " + r["Lang"].Plain() + " " + r["LangVersion"].Plain() + " (" + r["Interpreter"].Plain() +
                    "), client " + r["TracerVersion"].Plain());
    } else {
      o.Line(4, "From unknown clients");
    }
    o.Line(6, "Traces received: " + r["TracesReceived"].Plain() + " (" + Humanize(r["TracesBytes"]) + " bytes)");
    o.Line(6, "Spans received: " + r["SpansReceived"].Plain());
    o.Blank();
    if (r["WarnString"]) {
      o.Line(6, "WARNING: " + r["WarnString"].Plain());
      o.Blank();
    }
  });
  d["ratebyservice"].Each([&](std::string_view k, Value v) {
    if (k == "service:,env:") {
      o.Line(4, "Default priority sampling rate: " + Percent(v) + "%");
    } else {
      o.Line(4, "Priority sampling rate for '" + std::string(k) + "': " + Percent(v) + "%");
    }
  });
  Value target = d["ratelimiter"]["TargetRate"];
  if (target.IsNumber() && target.Number() < 1.0) {
    o.Line(4, "WARNING: Rate-limiter keep percentage: " + Percent(target) + "%");
  }
  o.Blank();
  o.Heading("Writer (previous minute)", 24);
  Value tw = d["trace_writer"];
  o.Line(4, "Traces: " + tw["Payloads"].Plain() + " payloads, " + tw["Traces"].Plain() + " traces, " +
                tw["Events"].Plain() + " events, " + Humanize(tw["Bytes"]) + " bytes");
  if (tw["Errors"].IsNumber() && tw["Errors"].Number() > 0) {
    o.Line(4, "WARNING: Traces API errors (1 min): " + tw["Errors"].Plain());
  }
  Value sw = d["stats_writer"];
  o.Line(4, "Stats: " + sw["Payloads"].Plain() + " payloads, " + sw["StatsBuckets"].Plain() + " stats buckets, " +
                Humanize(sw["Bytes"]) + " bytes");
  if (sw["Errors"].IsNumber() && sw["Errors"].Number() > 0) {
    o.Line(4, "WARNING: Stats API errors (1 min): " + sw["Errors"].Plain());
  }
  o.Blank();
}

void Aggregator(std::string& s, Value d) {
  Out o(s);
  o.Framed("Aggregator", 9);
  static const std::pair<std::string_view, std::string_view> kRows[] = {
      {"Checks Metric Sample: ", "ChecksMetricSample"},
      {"Zepstatsd Metric Sample: ", "ZepstatsdMetricSample"},
      {"Event: ", "Event"},
      {"Events Flushed: ", "EventsFlushed"},
      {"Events Flush Errors: ", "EventsFlushErrors"},
      {"Number Of Flushes: ", "NumberOfFlush"},
      {"Series Flushed: ", "SeriesFlushed"},
      {"Series Flush Errors: ", "SeriesFlushErrors"},
      {"Service Check: ", "ServiceCheck"},
      {"Service Checks Flushed: ", "ServiceCheckFlushed"},
      {"Service Checks Flush Errors: ", "ServiceCheckFlushErrors"},
      {"Sketches Flushed: ", "SketchesFlushed"},
      {"Sketches Flush Errors: ", "SketchesFlushErrors"},
      {"Checks Histogram Bucket Metric Sample: ", "ChecksHistogramBucketMetricSample"},
  };
  for (auto [label, key] : kRows) {
    if (d[key]) o.Line(2, std::string(label) + Humanize(d[key]));
  }
  d["EventPlatformEvents"].Each([&](std::string_view k, Value v) {
    if (v) o.Line(2, std::string(k) + ": " + Humanize(v));
  });
  if (d["HostnameUpdate"]) o.Line(2, "Hostname Update: " + Humanize(d["HostnameUpdate"]));
}

void Zepstatsd(std::string& s, Value d) {
  Out o(s);
  o.Framed("ZepStatsD", 9);
  d.Each([&](std::string_view k, Value v) { o.Line(2, FormatTitle(k) + ": " + Humanize(v)); });
}

void Fleetward(std::string& s, Value d) {
  Out o(s);
  o.Blank();
  o.Framed("Kelvane Fleetward", 21);
  o.Blank();
  if (d["DetectionError"]) {
    o.Line(2, "- Could not detect the Kelvane Fleetward's endpoint: " + d["DetectionError"].Plain());
    o.Blank();
  } else {
    o.Line(2, "- Kelvane Fleetward endpoint detected: " + d["Endpoint"].Plain());
  }
  if (d["ConnectionError"]) o.Line(2, "- Could not reach the Kelvane Fleetward: " + d["ConnectionError"].Plain());
  if (!d["Version"]) {
    o.Line(2, "- Could not retrieve the version of the Kelvane Fleetward.");
    o.Blank();
  } else {
    o.Line(2, "Successfully connected to the Kelvane Fleetward.");
    o.Line(2, "- Running: " + d["Version"].Plain());
  }
}

void SNMPTraps(std::string& s, Value d) {
  Out o(s);
  o.Blank();
  o.Framed("SNMP Traps", 10);
  if (d["error"]) o.Line(2, "Error: " + d["error"].Plain());
  d["metrics"].Each([&](std::string_view k, Value v) { o.Line(2, FormatTitle(k) + ": " + Humanize(v)); });
}

void Autodiscovery(std::string& s, Value d) {
  Value features = d["adEnabledFeatures"];
  Value configErrors = d["adConfigErrors"];
  Value filterErrors = d["filterErrors"];
  if (!features && !configErrors && !filterErrors) return;
  std::string text;
  Out o(text);
  o.Blank();
  o.Framed("Autodiscovery", 13);
  if (features) {
    o.Heading("Enabled Features", 16);
    features.Each([&](std::string_view k, Value) { o.Line(4, k); });
    o.Blank();
  }
  if (configErrors) {
    o.Heading("Configuration Errors", 20);
    configErrors.Each([&](std::string_view, Value ids) {
      if (!ids) return;
      ids.Each([&](std::string_view id, Value errs) {
        o.Line(4, id);
        o.Line(4, PrintDashes(id, "-"));
        errs.Each([&](std::string_view e, Value) { o.Line(8, e); });
      });
    });
    o.Blank();
  }
  if (filterErrors) {
    o.Heading("Container Inclusion/Exclusion Errors", 36);
    filterErrors.Each([&](std::string_view e, Value) { o.Line(4, e); });
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  s += text;
}

}  // namespace kelvane::status::sections
