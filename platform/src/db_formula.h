// db_formula.h - a compiled selection formula.
#pragma once

#include <string>
#include <vector>

#include "handles.h"

namespace kd::plat {

// The selections the platform understands: every note, or the notes whose
// Form item equals a name (compared without regard to case).
class Formula : public HandleObject {
 public:
  Formula() : HandleObject(HandleKind::kFormula) {}
  bool selectAll = true;
  std::string formLower;          // the name, in lower case, when !selectAll
  std::vector<unsigned char> text;  // the source, what OSLockObject shows
};

}  // namespace kd::plat
