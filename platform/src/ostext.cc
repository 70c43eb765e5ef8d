// ostext.cc - character-set translation, network paths and the process's
// user name.
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

extern "C" {

WORD OSTranslate(WORD mode, const char* in, WORD inLen, char* out, WORD outLen) {
  if (out == nullptr || outLen == 0) return 0;
  out[0] = '\0';
  if (in == nullptr) return 0;
  // The platform's text and the stored text are both UTF-8: translating
  // either way is a bounded copy.
  if (mode != OS_TRANSLATE_NATIVE_TO_LMBCS && mode != OS_TRANSLATE_LMBCS_TO_NATIVE) return 0;
  size_t n = strnlen(in, inLen);
  n = kd::tk::Utf8Fit(std::string_view(in, n), static_cast<size_t>(outLen) - 1);
  memmove(out, in, n);
  out[n] = '\0';
  return static_cast<WORD>(n);
}

STATUS OSPathNetConstruct(const char* /*port*/, const char* server, const char* file,
                          char* retPath) {
  if (retPath == nullptr) return ERR_BAD_PARAM;
  retPath[0] = '\0';
  if (file == nullptr) return ERR_BAD_PARAM;
  std::string path;
  if (server != nullptr && *server != '\0') path = std::string(server) + "!!";
  path += file;
  // A cut path would name another file: refuse it instead.
  if (path.size() >= MAXPATH) return ERR_BAD_PARAM;
  memcpy(retPath, path.c_str(), path.size() + 1);
  return NOERROR;
}

STATUS SECKFMGetUserName(char* retUserName) {
  if (retUserName == nullptr) return ERR_BAD_PARAM;
  retUserName[0] = '\0';
  if (!kd::plat::Initialized()) return ERR_NOT_INITIALIZED;
  std::string user = kd::plat::UserName();
  if (user.empty()) return ERR_NO_USER;
  kd::tk::Utf8CopyOut(user, retUserName, MAXUSERNAME);
  return NOERROR;
}

}  // extern "C"
