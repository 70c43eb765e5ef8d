// formula.cc - the selection formulas: select-all (@All, @True, 1) and
// Form = "Name", each with or without a leading SELECT.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "db_formula.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

using namespace kd::plat;

namespace {

// Reads the text from left to right. The text is held by reference, so it must outlive the parser,
// and pos never passes s.size(), which the subtraction in Word relies on.
struct Parser {
  const std::string& s;
  size_t pos = 0;
  void Space() {
    while (pos < s.size() && isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  // Matches without regard to case and moves pos only on success, so Parse can try one word after
  // another at the same place. "Form=" matches Form, but "Former" does not, nor does "10" match 1.
  bool Word(const char* w) {
    size_t n = std::strlen(w);
    if (s.size() - pos < n || !kd::tk::EqualNoCase(std::string_view(s).substr(pos, n), w)) return false;
    // A word ends where no name character follows.
    if (pos + n < s.size() && (isalnum(static_cast<unsigned char>(s[pos + n])) ||
                               s[pos + n] == '_' || s[pos + n] == '$'))
      return false;
    pos += n;
    return true;
  }
  bool Char(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // A quoted text with \" and \\ escapes.
  bool Quoted(std::string* out) {
    // Unlike Word, this does not restore pos on failure: with no closing quote it ends at the end
    // of the text.
    if (!Char('"')) return false;
    out->clear();
    while (pos < s.size()) {
      char c = s[pos++];
      if (c == '"') return true;
      // Whatever follows a backslash is taken as it stands, so \n gives the letter n.
      if (c == '\\' && pos < s.size()) c = s[pos++];
      *out += c;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    if (Char(';')) Space();
    return pos == s.size();
  }
};

// On failure f may already be changed, so the caller must discard it.
bool Parse(const std::string& text, Formula* f, size_t* errorAt) {
  Parser p{text};
  p.Space();
  if (p.Word("SELECT")) p.Space();
  size_t start = p.pos;
  if (p.Word("@All") || p.Word("@True") || p.Word("1")) {
    f->selectAll = true;
    if (p.AtEnd()) return true;
  }
  // Goes back to the select-all word: "SELECT @All x" then reports offset 7, where @All begins,
  // not the x.
  p.pos = start;
  std::string name;
  if (p.Word("Form")) {
    p.Space();
    if (p.Char('=')) {
      p.Space();
      if (p.Quoted(&name) && p.AtEnd()) {
        f->selectAll = false;
        f->formLower = kd::tk::LowerAscii(name);
        return true;
      }
    }
  }
  *errorAt = p.pos;
  return false;
}

}  // namespace

extern "C" {

STATUS NSFFormulaCompile(const char* formulaName, WORD formulaNameLen, const char* formulaText,
                         WORD formulaTextLen, FORMULAHANDLE* rethFormula,
                         WORD* retFormulaLength, STATUS* retCompileError,
                         WORD* retCompileErrorLine, WORD* retCompileErrorColumn,
                         WORD* retCompileErrorOffset, WORD* retCompileErrorLength) {
  // Set before the parameter check, so after ERR_BAD_PARAM it still reads NOERROR and only the
  // returned status tells of the failure.
  if (retCompileError) *retCompileError = NOERROR;
  if (!rethFormula || !formulaText) return ERR_BAD_PARAM;
  *rethFormula = NULLHANDLE;
  // A length of MAXWORD means the text is terminated; otherwise exactly that many bytes are read.
  std::string text(formulaText, formulaTextLen == MAXWORD ? std::strlen(formulaText)
                                                          : size_t(formulaTextLen));
  auto f = std::make_shared<Formula>();
  size_t errorAt = 0;
  if (!Parse(text, f.get(), &errorAt)) {
    if (retCompileError) *retCompileError = ERR_FORMULA_COMPILE;
    WORD line = 1, column = 1;
    for (size_t i = 0; i < errorAt; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    if (retCompileErrorLine) *retCompileErrorLine = line;
    if (retCompileErrorColumn) *retCompileErrorColumn = column;
    if (retCompileErrorOffset) *retCompileErrorOffset = WORD(errorAt);
    if (retCompileErrorLength) *retCompileErrorLength = WORD(text.size() - errorAt);
    return ERR_FORMULA_COMPILE;
  }
  f->text.assign(text.begin(), text.end());
  DHANDLE h = HandleTable::Instance().Add(f);
  if (h == NULLHANDLE) return ERR_MEMORY;
  *rethFormula = h;
  if (retFormulaLength) *retFormulaLength = WORD(text.size());
  return NOERROR;
}

}  // extern "C"
