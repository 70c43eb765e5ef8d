// dbtext.h - the database task's work on text alone: database and directory
// lists, entries with a server part, the log database test, the date text
// and the administrators' report. No platform calls, so the unit tests link
// it alone.
#pragma once

#include "common/reporttext.h"

#include <ctime>
#include <string>
#include <vector>

#include "common/scanstate.h"

namespace kd::db {

// A database entry: "server::path" split at the first "::", or a bare path
// (server empty).
struct Entry {
  std::string server;
  std::string path;
};

// The entries of a ';'-separated list in order; empty entries are skipped,
// blanks are part of an entry.
std::vector<std::string> SplitList(const char* list);
Entry SplitEntry(const std::string& text);

// A path's base name: no directory ('/' or '\'), no extension (from the
// last '.').
std::string BaseName(const std::string& path);

// Whether a listed (configured or walked) path names the log database: its
// base name is KDVLOG in any case.
bool IsLogDatabase(const std::string& path);
// The command line's test: the base name contains KDVLOG, exact case.
bool IsLogDatabaseArgument(const std::string& path);

// A command-line argument up to its first ';'.
std::string FirstOfArgument(const std::string& arg);

using kd::scan::ReportDate;  // the date text of a report

struct ReportLabels {
  std::string date, database, virus, file, action;
};

// Limits of the report body: a line's part is appended only while the body
// stays below its limit.
inline constexpr std::size_t kVirusLineLimit = 6858;
inline constexpr std::size_t kFileLineLimit = 15716;
inline constexpr std::size_t kActionLineLimit = 26576;

// The administrators' report: the MessagesAdmin lines (each ends in "\r"),
// "\r \r", then the date, database, virus, file and action lines, each
// ending in "\r", of the first `count` rows (at most `table_rows`).
std::string AdminReport(const std::string& head, const ReportLabels& labels,
                        const std::string& date, const std::string& database,
                        const kd::scan::FindingRow* rows, int count, int table_rows);

}  // namespace kd::db
