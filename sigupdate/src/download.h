// download.h - the HTTP/1.0 pattern download: connect (directly or through
// a proxy), send the request, receive the answer into the work files under
// time limits, check the file by loading it, and install it.
#pragma once

#include <cstdint>
#include <string>

namespace kd::sig {

// Limits of one update, from notes.ini (defaults in brackets):
//   SigConnectTimeout   seconds to connect [30]
//   SigSendTimeout      seconds to send the request [30]
//   SigReceiveTimeout   seconds any one receive may wait [60]
//   SigDownloadTimeout  seconds for the whole answer [1800]
//   SigMaxPatternSize   bytes of the largest pattern file taken [1073741824]
//   SigLockWait         seconds to wait for another update to finish [60]
//   SigCheckTimeout     seconds the engine may take to load a new file [600]
struct Limits {
  int connectSeconds = 30;
  int sendSeconds = 30;
  int receiveSeconds = 60;
  int downloadSeconds = 1800;
  uint64_t maxPatternSize = 1ull << 30;
  int lockWaitSeconds = 60;
  int checkSeconds = 600;
};
// The limits as notes.ini sets them; a value that is not a whole number
// from 1 (to 86400 for the times) keeps its default.
Limits ReadLimits();

struct DownloadRequest {
  std::string updateHost;  // Register_URL: host or host:port (port 80 when none)
  std::string cgiPath;     // Register_CgiPath
  std::string version;     // the installed version as text
  std::string directory;   // the pattern directory
  std::string proxyHost;   // empty: direct
  std::string proxyPort;
};

struct Outcome {
  int32_t result = 0;   // the installed version, or a failure result (answer.h)
  std::string detail;   // what happened, for the log
};

// One download. The directory is locked for its whole length; its work
// files live in a scratch directory inside it and are gone on every way out.
Outcome Download(const DownloadRequest& request, const Limits& limits);

}  // namespace kd::sig
