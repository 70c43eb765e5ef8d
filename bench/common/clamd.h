// clamd.h - clamd from Debian as a baseline for the benchmarks.
//
// Clamd starts the daemon as a private child process: its own config file,
// a local socket and a database directory in a temporary directory, holding
// copies of the signature files the benchmark scans with, in the foreground
// and without any database updater. ClamdInstreamRate then measures how many
// files a second it scans when the bytes are streamed to it over INSTREAM
// from several connections at once, the way a mail filter would hand it
// attachments.
//
// When clamd is not installed, Launch says so and ClamdInstreamRate answers
// kClamdSkipped with kClamdNotInstalled as the reason: a benchmark prints that
// line instead of the column.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kd::bench {

// The reason given when the baseline cannot run because clamd is missing.
inline constexpr char kClamdNotInstalled[] = "skipped: clamd is not installed (Debian package clamav-daemon)";

// What ClamdInstreamRate answers instead of a rate.
inline constexpr double kClamdSkipped = -2;  // clamd is not installed
inline constexpr double kClamdFailed = -1;   // a connection failed or a reply was wrong

// One file to scan, and what clamd must answer for it.
struct ClamdFile {
  std::string path;
  bool infected = false;  // true: "FOUND"; false: "OK"
};

class Clamd {
 public:
  enum class Status { kRunning, kNotInstalled, kFailed };

  Clamd() = default;
  ~Clamd();  // stops the daemon and removes its directory
  Clamd(const Clamd&) = delete;
  Clamd& operator=(const Clamd&) = delete;

  // The clamd program, or empty when it is not installed.
  static std::string Binary();

  // Starts clamd on copies of `signatures` (pattern files as the scan tasks
  // read them, "sgt$pkg.NNN", or files whose name ends in their kind, such as
  // ".ndb") and waits until it answers PING, at most `waitSeconds`. On
  // anything but kRunning, *why says what happened (with clamd's own output).
  // Every file given is scanned: the daemon's clean-file cache is off, as a
  // benchmark scans the same files many times. The daemon serves up to 32
  // connections at once. It is told to end when the thread that launched it
  // ends, so that a benchmark that dies leaves no daemon behind: launch it
  // from a thread that outlives its use (the main thread).
  Status Launch(const std::vector<std::string>& signatures, std::string* why, int waitSeconds = 120);

  bool running() const { return pid_ > 0; }
  const std::string& socket_path() const { return socket_; }

  // Whether the daemon answers PING on its socket now.
  bool Ping() const;

 private:
  void Stop();

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Files a second clamd scans over INSTREAM from `streams` connections in
// parallel, one thread each, for about `seconds`: each connection holds one
// session (IDSESSION) and sends one file after the other (zINSTREAM, 64 KiB
// chunks), starting at its own place in the list, and waits for each reply
// before the next file. Every reply is checked against what the file should
// give. The files are read into memory first, so the figure is clamd's, not
// the disk's. Answers the rate, kClamdSkipped when clamd is not installed, or
// kClamdFailed; *why (if given) then says why.
double ClamdInstreamRate(const Clamd& clamd, const std::vector<ClamdFile>& files, int streams, double seconds,
                         std::string* why = nullptr);

}  // namespace kd::bench
