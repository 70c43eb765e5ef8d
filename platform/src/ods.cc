// ods.cc - the stored byte forms of the platform's records (little-endian,
// packed) and their conversion to and from the in-memory structures.
//
//   WORD 2, DWORD 4, TIMEDATE 8 (low word first)
//   ORIGINATORID 28: File 8, Note 8, Sequence 4, SequenceTime 8
//   OBJECT_DESCRIPTOR 6: type 2, object ID 4
//   FILEOBJECT 36: descriptor at 0, name length 6, host type 8,
//     compression 10, attributes 12, flags 14, file size 16, created 20,
//     modified 28 (the attachment item's form; its name follows at 36)
//   BSIG 4: signature 2, length 2
//   CDPARAGRAPH 4, CDPABREFERENCE 6, CDTEXT 8 (font: face, attributes,
//     colour, point size), CDPABDEFINITION 64
#include <cstring>

#include "platform/notes.h"
#include "platform/toolkit.h"

namespace {

// Converts arrays of fixed-layout records between their in-memory structs and the packed
// little-endian stored form. The two exported calls check their arguments, then walk the array,
// handing each record to a per-type switch that moves it field by field through a cursor over the
// stored bytes. Struct padding therefore never reaches the stored form. Both calls leave the
// caller's stored-side pointer just past the last record, so successive calls can work through a
// mixed sequence. A type must be handled alike in both field switches and both size functions.
struct Writer {
  unsigned char* p;
  void W(WORD v) {
    kd::tk::PutLe16(p, v);
    p += 2;
  }
  void D(DWORD v) {
    kd::tk::PutLe32(p, v);
    p += 4;
  }
  void B(BYTE v) { *p++ = v; }
  void T(const TIMEDATE& t) {
    D(t.Innards[0]);
    D(t.Innards[1]);
  }
};

// Mirror of the writing cursor. It holds no end pointer, so the bytes for the whole record must be
// present before a read starts.
struct Reader {
  const unsigned char* p;
  WORD W() {
    WORD v = kd::tk::Le16(p);
    p += 2;
    return v;
  }
  DWORD D() {
    DWORD v = kd::tk::Le32(p);
    p += 4;
    return v;
  }
  BYTE B() { return *p++; }
  // The two halves are read in separate statements because their order is the stored order:
  // Innards[0] comes first.
  TIMEDATE T() {
    TIMEDATE t;
    t.Innards[0] = D();
    t.Innards[1] = D();
    return t;
  }
};

// Header 4, nine WORDs from PABID through Tabs, the tab array, then Flags. With 20 tab slots that
// is 4 + 18 + 40 + 2 = 64.
constexpr WORD kPabDefinitionSize = 4 + 9 * 2 + MAXTABS * 2 + 2;

// The order of the calls in each case is the stored layout; swapping two of them changes the
// format. src must point to the struct that matches type.
void Write(Writer& w, WORD type, const void* src) {
  switch (type) {
    case _WORD: w.W(*static_cast<const WORD*>(src)); break;
    case _DWORD: w.D(*static_cast<const DWORD*>(src)); break;
    case _TIMEDATE: w.T(*static_cast<const TIMEDATE*>(src)); break;
    case _ORIGINATORID: {
      const auto* o = static_cast<const ORIGINATORID*>(src);
      w.T(o->File);
      w.T(o->Note);
      w.D(o->Sequence);
      w.T(o->SequenceTime);
      break;
    }
    case _OBJECT_DESCRIPTOR: {
      const auto* o = static_cast<const OBJECT_DESCRIPTOR*>(src);
      w.W(o->ObjectType);
      w.D(o->RRV);
      break;
    }
    case _FILEOBJECT: {
      const auto* f = static_cast<const FILEOBJECT*>(src);
      w.W(f->Header.ObjectType);
      w.D(f->Header.RRV);
      // Only the length of the name is stored here. The cursor ends at offset 36, where the caller
      // places the name itself.
      w.W(f->FileNameLength);
      w.W(f->HostType);
      w.W(f->CompressionType);
      w.W(f->FileAttributes);
      w.W(f->Flags);
      w.D(f->FileSize);
      w.T(f->FileCreated);
      w.T(f->FileModified);
      break;
    }
    case _CDPARAGRAPH: {
      const auto* c = static_cast<const CDPARAGRAPH*>(src);
      w.W(c->Header.Signature);
      // The length is copied from the struct as given, not worked out here, so the caller must
      // have set it.
      w.W(c->Header.Length);
      break;
    }
    case _CDPABREFERENCE: {
      const auto* c = static_cast<const CDPABREFERENCE*>(src);
      w.W(c->Header.Signature);
      w.W(c->Header.Length);
      w.W(c->PABID);
      break;
    }
    case _CDTEXT: {
      const auto* c = static_cast<const CDTEXT*>(src);
      w.W(c->Header.Signature);
      w.W(c->Header.Length);
      w.B(c->FontID.Face);
      w.B(c->FontID.Attrib);
      w.B(c->FontID.Color);
      w.B(c->FontID.PointSize);
      break;
    }
    case _CDPABDEFINITION: {
      const auto* c = static_cast<const CDPABDEFINITION*>(src);
      w.W(c->Header.Signature);
      w.W(c->Header.Length);
      w.W(c->PABID);
      w.W(c->JustifyMode);
      w.W(c->LineSpacing);
      w.W(c->ParagraphSpacingBefore);
      w.W(c->ParagraphSpacingAfter);
      w.W(c->LeftMargin);
      w.W(c->RightMargin);
      w.W(c->FirstLineLeftMargin);
      w.W(c->Tabs);
      // Every slot is written whatever Tabs says, which keeps the record's size fixed. The cast
      // keeps the bits of a negative tab: -1 is stored as FF FF and comes back as -1 on reading.
      for (int i = 0; i < MAXTABS; ++i) w.W(static_cast<WORD>(c->Tab[i]));
      w.W(c->Flags);
      break;
    }
    default: break;
  }
}

// Each case must take its fields in exactly the order Write puts them, since nothing in the bytes
// marks where a field begins.
void Read(Reader& r, WORD type, void* dst) {
  switch (type) {
    case _WORD: *static_cast<WORD*>(dst) = r.W(); break;
    case _DWORD: *static_cast<DWORD*>(dst) = r.D(); break;
    case _TIMEDATE: *static_cast<TIMEDATE*>(dst) = r.T(); break;
    case _ORIGINATORID: {
      auto* o = static_cast<ORIGINATORID*>(dst);
      o->File = r.T();
      o->Note = r.T();
      o->Sequence = r.D();
      o->SequenceTime = r.T();
      break;
    }
    case _OBJECT_DESCRIPTOR: {
      auto* o = static_cast<OBJECT_DESCRIPTOR*>(dst);
      o->ObjectType = r.W();
      o->RRV = r.D();
      break;
    }
    case _FILEOBJECT: {
      auto* f = static_cast<FILEOBJECT*>(dst);
      f->Header.ObjectType = r.W();
      f->Header.RRV = r.D();
      f->FileNameLength = r.W();
      f->HostType = r.W();
      f->CompressionType = r.W();
      f->FileAttributes = r.W();
      f->Flags = r.W();
      f->FileSize = r.D();
      f->FileCreated = r.T();
      f->FileModified = r.T();
      break;
    }
    case _CDPARAGRAPH: {
      auto* c = static_cast<CDPARAGRAPH*>(dst);
      c->Header.Signature = r.W();
      c->Header.Length = r.W();
      break;
    }
    case _CDPABREFERENCE: {
      auto* c = static_cast<CDPABREFERENCE*>(dst);
      c->Header.Signature = r.W();
      c->Header.Length = r.W();
      c->PABID = r.W();
      break;
    }
    case _CDTEXT: {
      auto* c = static_cast<CDTEXT*>(dst);
      c->Header.Signature = r.W();
      c->Header.Length = r.W();
      c->FontID.Face = r.B();
      c->FontID.Attrib = r.B();
      c->FontID.Color = r.B();
      c->FontID.PointSize = r.B();
      break;
    }
    case _CDPABDEFINITION: {
      auto* c = static_cast<CDPABDEFINITION*>(dst);
      c->Header.Signature = r.W();
      c->Header.Length = r.W();
      c->PABID = r.W();
      c->JustifyMode = r.W();
      c->LineSpacing = r.W();
      c->ParagraphSpacingBefore = r.W();
      c->ParagraphSpacingAfter = r.W();
      c->LeftMargin = r.W();
      c->RightMargin = r.W();
      c->FirstLineLeftMargin = r.W();
      c->Tabs = r.W();
      for (int i = 0; i < MAXTABS; ++i) c->Tab[i] = static_cast<short>(r.W());
      c->Flags = r.W();
      break;
    }
    default: break;
  }
}

// Gives the step between array elements in memory, which can exceed the stored length where the
// compiler pads a struct.
size_t MemorySize(WORD type) {
  switch (type) {
    case _WORD: return sizeof(WORD);
    case _DWORD: return sizeof(DWORD);
    case _TIMEDATE: return sizeof(TIMEDATE);
    case _ORIGINATORID: return sizeof(ORIGINATORID);
    case _OBJECT_DESCRIPTOR: return sizeof(OBJECT_DESCRIPTOR);
    case _FILEOBJECT: return sizeof(FILEOBJECT);
    case _CDPARAGRAPH: return sizeof(CDPARAGRAPH);
    case _CDPABREFERENCE: return sizeof(CDPABREFERENCE);
    case _CDTEXT: return sizeof(CDTEXT);
    case _CDPABDEFINITION: return sizeof(CDPABDEFINITION);
    default: return 0;
  }
}

}  // namespace

extern "C" {

// Gives the bytes one record takes in stored form, which must equal what Read and Write move for
// that type. Zero marks an unknown type, and both conversion calls rely on it to turn such a type
// away.
WORD ODSLength(WORD type) {
  switch (type) {
    case _WORD: return 2;
    case _DWORD: return 4;
    case _TIMEDATE: return 8;
    case _ORIGINATORID: return 28;
    case _OBJECT_DESCRIPTOR: return 6;
    case _FILEOBJECT: return FILEOBJECT_SIZE;
    case _CDPARAGRAPH: return 4;
    case _CDPABREFERENCE: return 6;
    case _CDTEXT: return 8;
    case _CDPABDEFINITION: return kPabDefinitionSize;
    default: return 0;
  }
}

// Consumes ODSLength(type) * iterations bytes: three _ORIGINATORID records move *ppSrc on by 84.
// On a null argument or unknown type it returns with the pointer and the destination untouched,
// and no error is reported.
void ODSReadMemory(const void** ppSrc, WORD type, void* pDest, WORD iterations) {
  if (ppSrc == nullptr || *ppSrc == nullptr || pDest == nullptr || ODSLength(type) == 0) return;
  Reader r{static_cast<const unsigned char*>(*ppSrc)};
  auto* out = static_cast<unsigned char*>(pDest);
  for (WORD i = 0; i < iterations; ++i) {
    // Clears padding too, which the field-by-field read would otherwise leave with old contents.
    memset(out, 0, MemorySize(type));
    Read(r, type, out);
    out += MemorySize(type);
  }
  *ppSrc = r.p;
}

// The destination needs room for ODSLength(type) * iterations bytes, while pSrc is stepped by the
// in-memory size. Zero iterations write nothing and leave *ppDest where it was.
void ODSWriteMemory(void** ppDest, WORD type, const void* pSrc, WORD iterations) {
  if (ppDest == nullptr || *ppDest == nullptr || pSrc == nullptr || ODSLength(type) == 0) return;
  Writer w{static_cast<unsigned char*>(*ppDest)};
  const auto* in = static_cast<const unsigned char*>(pSrc);
  for (WORD i = 0; i < iterations; ++i) {
    Write(w, type, in);
    in += MemorySize(type);
  }
  *ppDest = w.p;
}

}  // extern "C"
