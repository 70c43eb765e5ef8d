// metrics.cc - the Prometheus text format of the console's counts (see
// metrics.h). Counters from the virus log count its entries: they start
// from what the log holds, whenever the console starts.
#include "metrics.h"

#include <cstdio>

namespace kd::console {
namespace {

// Turns one MetricsInput into the text a Prometheus server scrapes, appending to a single string
// from top to bottom. MetricsText writes each metric as a block: Head puts the HELP and TYPE
// lines, then the samples follow, with LabelValue escaping queue names and Number printing
// doubles. The figures come from the input alone, so nothing here takes a lock or opens a
// database.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    // These three characters would end or break a quoted label value, so each becomes a
    // two-character escape: a"b is written as a\"b.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string Number(double v) {
  char buf[64];
  // 17 significant digits bring a double back exactly when it is read again; the price is that 0.1
  // prints as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Call it once per metric name, before the first sample; for metrics with labels that means
// outside the loop.
void Head(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n";
  *out += std::string("# TYPE ") + name + " " + type + "\n";
}

}  // namespace

std::string MetricsText(const MetricsInput& in) {
  std::string out;
  Head(&out, "keldor_mails_scanned_total", "counter",
       "Held mails the console saw in mail.box and then saw the mail task release.");
  out += "keldor_mails_scanned_total " + std::to_string(in.stats.released()) + "\n";

  unsigned long long by_kind[6] = {};
  unsigned long long released = 0;
  for (const LogEntry& e : in.log) {
    // Releases lie in the same log as findings. They get a counter of their own and are skipped
    // here, or a released file would count as a second finding.
    if (e.released) {
      ++released;
      continue;
    }
    // The not_scanned flag outranks the kind, so an entry marked kCleaned with the flag set counts
    // under not_scanned, and only there.
    by_kind[e.not_scanned ? static_cast<int>(ActionKind::kNotScanned) : static_cast<int>(e.kind)]++;
  }
  // Indexed by the value of ActionKind, so the order must follow the enum: kCleaned is 0, kOther
  // is 5. A new enumerator needs a new name and a larger by_kind as well.
  static const char* const kKindNames[6] = {"cleaned", "deleted", "quarantined",
                                            "left",    "not_scanned", "other"};
  Head(&out, "keldor_findings_total", "counter",
       "Findings in the virus log by what was done with the file.");
  for (int i = 0; i < 6; ++i) {
    out += std::string("keldor_findings_total{action=\"") + kKindNames[i] + "\"} " +
           std::to_string(by_kind[i]) + "\n";
  }
  Head(&out, "keldor_quarantine_releases_total", "counter",
       "Files released from the quarantine, as the virus log records them.");
  out += "keldor_quarantine_releases_total " + std::to_string(released) + "\n";

  Head(&out, "keldor_held_mail", "gauge", "Held mails waiting in mail.box for the mail task.");
  out += "keldor_held_mail " + std::to_string(in.box.held) + "\n";
  Head(&out, "keldor_mailbox_mail", "gauge", "Mails in mail.box, held or not.");
  out += "keldor_mailbox_mail " + std::to_string(in.box.total) + "\n";

  Head(&out, "keldor_event_queue_depth", "gauge", "Events waiting in an event queue.");
  for (const QueueDepth& q : in.queues) {
    out += "keldor_event_queue_depth{queue=\"" + LabelValue(q.name) + "\"} " +
           std::to_string(q.count) + "\n";
  }
  Head(&out, "keldor_event_queue_capacity", "gauge", "Events an event queue can hold.");
  for (const QueueDepth& q : in.queues) {
    out += "keldor_event_queue_capacity{queue=\"" + LabelValue(q.name) + "\"} " +
           std::to_string(q.capacity) + "\n";
  }

  Head(&out, "keldor_pattern_version", "gauge", "Version of the newest pattern file (0: none).");
  out += "keldor_pattern_version " + std::to_string(in.pattern.present ? in.pattern.version : 0) + "\n";
  // Without a pattern file there is no age to tell, so the whole block is left out instead of
  // showing 0, which would look like a brand-new file.
  if (in.pattern.present) {
    Head(&out, "keldor_pattern_age_seconds", "gauge", "Age of the newest pattern file.");
    // A file time ahead of the clock gives 0, not a negative age.
    out += "keldor_pattern_age_seconds " +
           std::to_string(in.now > in.pattern.modified ? in.now - in.pattern.modified : 0) + "\n";
  }

  Head(&out, "keldor_mail_hold_seconds", "histogram",
       "Time from a mail's hold in mail.box to its release by the mail task, of the held mails the console saw.");
  // Holds one more count than kBounds: the last belongs to +Inf. The counts are written as they
  // come, without being added up here.
  const auto buckets = in.stats.buckets();
  for (size_t i = 0; i < MailStats::kBounds.size(); ++i) {
    out += "keldor_mail_hold_seconds_bucket{le=\"" + Number(MailStats::kBounds[i]) + "\"} " +
           std::to_string(buckets[i]) + "\n";
  }
  out += "keldor_mail_hold_seconds_bucket{le=\"+Inf\"} " +
         std::to_string(buckets[MailStats::kBounds.size()]) + "\n";
  out += "keldor_mail_hold_seconds_sum " + Number(in.stats.held_seconds_sum()) + "\n";
  out += "keldor_mail_hold_seconds_count " + std::to_string(in.stats.released()) + "\n";

  Head(&out, "keldor_console_failed_logins_total", "counter", "Failed logins to the console.");
  out += "keldor_console_failed_logins_total " + std::to_string(in.logins_failed) + "\n";
  return out;
}

}  // namespace kd::console
