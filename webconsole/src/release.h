// release.h - a file released from the quarantine by the administrator.
#pragma once

#include <string>

#include "data.h"

namespace kd::console {

// Sends the quarantined file as the attachment of a new memo to the
// recipients of its finding, logs the release in kdvlog.nsf, and removes
// the file from the quarantine. The memo is delivered into each
// recipient's mail file as the server (the recipients found through
// names.nsf, as the router finds them): a memo through mail.box would be
// held and scanned again, and the file quarantined again. Nothing is
// removed unless every mail file got its memo and the release was logged;
// false with the reason in *error otherwise.
bool ReleaseFile(const QuarantineFile& file, const LogEntry& finding, const std::string& admin,
                 std::string* error);

}  // namespace kd::console
