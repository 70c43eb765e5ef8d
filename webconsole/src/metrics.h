// metrics.h - /metrics in the Prometheus text format.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "data.h"
#include "stats.h"

namespace kd::console {

struct QueueDepth {
  std::string name;
  unsigned long count = 0, capacity = 0;
};

// What the metrics are made of, read under the console's locks.
struct MetricsInput {
  std::vector<LogEntry> log;
  MailBoxCount box;
  PatternInfo pattern;
  std::vector<QueueDepth> queues;
  MailStats stats;
  unsigned long long logins_failed = 0;
  unsigned long long releases = 0;
  std::time_t now = 0;
};

std::string MetricsText(const MetricsInput& in);

}  // namespace kd::console
