// ostime.cc - TIMEDATE values (1/100 s since 1970-01-01 UTC) and their text.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "services.h"

namespace kd::plat {

// Turns TIMEDATE values into local date and time text and hands out the current time.
// ConvertTIMEDATEToText chooses the parts from the TFMT, lets FormatTimedate build the text, then
// cuts it to the caller's buffer. An empty text means that localtime_r failed, and goes back as
// ERR_BAD_PARAM.
std::string FormatTimedate(const TIMEDATE& t, bool date, bool time) {
  // The division drops the fraction of a second: 12345 ticks give 123 seconds.
  time_t secs = static_cast<time_t>(tk::TimedateTicks(t) / 100u);
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) return {};
  char buf[64];
  if (date && time) {
    snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else if (date) {
    snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  } else {
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

void OSCurrentTIMEDATE(TIMEDATE* retTime) {
  if (retTime != nullptr) *retTime = kd::tk::NowTimedate();
}

STATUS ConvertTIMEDATEToText(const void* /*intlFormat*/, const TFMT* textFormat,
                             const TIMEDATE* time, char* retText, WORD bufLen,
                             WORD* retTextLen) {
  if (retTextLen != nullptr) *retTextLen = 0;
  if (time == nullptr || retText == nullptr || bufLen == 0) return ERR_BAD_PARAM;
  // With no format, or another Structure than the two tested, both parts are written.
  bool date = true, clock = true;
  if (textFormat != nullptr) {
    if (textFormat->Structure == TSFMT_DATE) clock = false;
    else if (textFormat->Structure == TSFMT_TIME) date = false;
  }
  std::string text = FormatTimedate(*time, date, clock);
  if (text.empty()) {
    retText[0] = '\0';
    return ERR_BAD_PARAM;
  }
  // One byte stays free for the terminator: for "05.03.2024" a bufLen of 6 gives "05.03". A cut
  // text still returns NOERROR.
  size_t n = text.size() < static_cast<size_t>(bufLen - 1) ? text.size() : bufLen - 1u;
  memcpy(retText, text.data(), n);
  retText[n] = '\0';
  if (retTextLen != nullptr) *retTextLen = static_cast<WORD>(n);
  return NOERROR;
}

}  // extern "C"
