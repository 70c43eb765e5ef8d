// Fuzz target: the update server's answer parser on arbitrary bytes, fed in
// pieces whose size the first byte chooses. The parser must hand out no
// more body than the answer announced, never more than the limit, and
// accept an answer only with a valid version and exactly its length; the
// same answer in other pieces must come out the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "answer.h"

namespace {

struct Outcome {
  int32_t result = 0;
  std::string body;
  int version = -1;
};

Outcome Parse(const char* data, size_t size, size_t step) {
  kd::sig::AnswerParser::Limits limits;
  limits.maxBody = 4096;
  limits.maxLine = 256;
  limits.maxHeader = 2048;
  kd::sig::AnswerParser p(limits);
  Outcome out;
  for (size_t i = 0; i < size; i += step) {
    size_t n = size - i < step ? size - i : step;
    std::string_view body;
    auto state = p.Feed(data + i, n, &body);
    if (body.size() > n) std::abort();
    out.body.append(body);
    if (out.body.size() > limits.maxBody) std::abort();
    if (p.hasLength() && out.body.size() > p.length()) std::abort();
    if (state == kd::sig::AnswerParser::State::kRefused) break;
  }
  out.result = p.Finish();
  if (out.result == 0) {
    if (p.version() < kd::sig::kMinVersion || p.version() > kd::sig::kMaxVersion) std::abort();
    if (!p.hasLength() || p.length() == 0 || out.body.size() != p.length()) std::abort();
    out.version = p.version();
  } else if (out.result > 0 || kd::sig::MessageFor(out.result) == 0 || p.why().empty()) {
    std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;
  const size_t step = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  Outcome a = Parse(bytes, size - 1, step);
  Outcome b = Parse(bytes, size - 1, size);
  if (a.result != b.result || a.version != b.version) std::abort();
  if (a.result == 0 && a.body != b.body) std::abort();
  return 0;
}
