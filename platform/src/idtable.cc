// idtable.cc - ID tables: ordered sets of note IDs.
//
// Kept as a sorted vector: four bytes per ID, so a table of a large
// database's notes costs what its IDs do. IDs arrive in ascending order in
// the usual case (a search delivers them so), which appends.
#include <algorithm>
#include <memory>
#include <vector>

#include "handles.h"

using namespace kd::plat;

namespace kd::plat {
class IdTable : public HandleObject {
 public:
  IdTable() : HandleObject(HandleKind::kIdTable) {}
  std::vector<DWORD> ids;  // ascending, no duplicates
};
}  // namespace kd::plat

namespace {
std::shared_ptr<IdTable> Get(DHANDLE h) {
  return HandleTable::Instance().GetAs<IdTable>(h, HandleKind::kIdTable);
}
}  // namespace

extern "C" {

STATUS IDCreateTable(DWORD alignment, DHANDLE* rethTable) {
  if (!rethTable) return ERR_BAD_PARAM;
  DHANDLE h = HandleTable::Instance().Add(std::make_shared<IdTable>());
  *rethTable = h;
  return h == NULLHANDLE ? ERR_MEMORY : NOERROR;
}

STATUS IDDestroyTable(DHANDLE hTable) {
  return HandleTable::Instance().Remove(hTable, HandleKind::kIdTable) ? NOERROR
                                                                       : ERR_INVALID_HANDLE;
}

STATUS IDInsert(DHANDLE hTable, DWORD id, BOOL* retInserted) {
  auto t = Get(hTable);
  if (!t) return ERR_INVALID_HANDLE;
  bool inserted = false;
  try {
    auto at = std::lower_bound(t->ids.begin(), t->ids.end(), id);
    if (at == t->ids.end() || *at != id) {
      t->ids.insert(at, id);
      inserted = true;
    }
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  if (retInserted) *retInserted = inserted;
  return NOERROR;
}

DWORD IDEntries(DHANDLE hTable) {
  auto t = Get(hTable);
  return t ? DWORD(t->ids.size()) : 0;
}

STATUS IDEnumerate(DHANDLE hTable, IDENUMERATEPROC routine, void* param) {
  auto t = Get(hTable);
  if (!t) return ERR_INVALID_HANDLE;
  if (!routine) return ERR_BAD_PARAM;
  // A snapshot: the routine may change the table.
  std::vector<DWORD> ids;
  try {
    ids = t->ids;
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  for (DWORD id : ids) {
    if (STATUS s = routine(param, id); s != NOERROR) return s;
  }
  return NOERROR;
}

}  // extern "C"
