// http.h - cpp-httplib, included first, before the platform's headers: the
// system resolver headers it pulls in define STATUS and NOERROR as macros,
// which would replace the platform's status type and value.
#pragma once

#include <httplib.h>

#ifdef STATUS
#undef STATUS
#endif
#ifdef NOERROR
#undef NOERROR
#endif
