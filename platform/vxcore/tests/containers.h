// Container files written byte by byte for the engine layer's tests: the
// streamed zip64 layout that libzip does not write, gzip and tar.
#ifndef VXCORE_TESTS_CONTAINERS_H
#define VXCORE_TESTS_CONTAINERS_H

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace containers {

inline void Put(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// Deflate of data: raw (windowBits -15) for zip, with a gzip wrapper (31) for .gz.
inline std::string Deflate(const std::string& data, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Gzip(const std::string& data) { return Deflate(data, 31); }

// A one-member zip as streaming writers make it: a deflated member whose local
// header has no sizes of its own (0xFFFFFFFF) but a zip64 extra field with them,
// optionally followed by a zip64 data descriptor.
inline std::string StreamedZip64(const std::string& name, const std::string& data, bool descriptor) {
  std::string packed = Deflate(data, -15);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                             static_cast<uInt>(data.size())));
  uint16_t flags = descriptor ? 0x0008 : 0;
  auto extra = [&] {
    std::string e;
    Put(&e, 0x0001, 2);
    Put(&e, 16, 2);
    Put(&e, data.size(), 8);
    Put(&e, packed.size(), 8);
    return e;
  }();
  std::string z;
  Put(&z, 0x04034b50, 4);
  Put(&z, 45, 2);
  Put(&z, flags, 2);
  Put(&z, 8, 2);
  Put(&z, 0, 2);       // time
  Put(&z, 0x0021, 2);  // date: 1980-01-01
  Put(&z, descriptor ? 0 : crc, 4);
  Put(&z, 0xFFFFFFFF, 4);
  Put(&z, 0xFFFFFFFF, 4);
  Put(&z, name.size(), 2);
  Put(&z, extra.size(), 2);
  z += name + extra + packed;
  if (descriptor) {
    Put(&z, 0x08074b50, 4);
    Put(&z, crc, 4);
    Put(&z, packed.size(), 8);
    Put(&z, data.size(), 8);
  }
  size_t cdStart = z.size();
  Put(&z, 0x02014b50, 4);
  Put(&z, 45, 2);
  Put(&z, 45, 2);
  Put(&z, flags, 2);
  Put(&z, 8, 2);
  Put(&z, 0, 2);
  Put(&z, 0x0021, 2);
  Put(&z, crc, 4);
  Put(&z, 0xFFFFFFFF, 4);
  Put(&z, 0xFFFFFFFF, 4);
  Put(&z, name.size(), 2);
  Put(&z, extra.size(), 2);
  Put(&z, 0, 2);  // comment
  Put(&z, 0, 2);  // disk
  Put(&z, 0, 2);  // internal attributes
  Put(&z, 0, 4);  // external attributes
  Put(&z, 0, 4);  // local header offset
  z += name + extra;
  size_t cdSize = z.size() - cdStart;
  Put(&z, 0x06054b50, 4);
  Put(&z, 0, 2);
  Put(&z, 0, 2);
  Put(&z, 1, 2);
  Put(&z, 1, 2);
  Put(&z, cdSize, 4);
  Put(&z, cdStart, 4);
  Put(&z, 0, 2);
  return z;
}

// A ustar archive of one regular file.
inline std::string Tar(const std::string& name, const std::string& data) {
  std::string h(512, '\0');
  auto field = [&](size_t at, size_t len, const std::string& v) { h.replace(at, std::min(len, v.size()), v.substr(0, len)); };
  auto octal = [](uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  field(0, 100, name);
  field(100, 8, octal(0644, 7));
  field(108, 8, octal(0, 7));
  field(116, 8, octal(0, 7));
  field(124, 12, octal(data.size(), 11));
  field(136, 12, octal(0, 11));
  field(148, 8, std::string(8, ' '));
  h[156] = '0';
  field(257, 6, std::string("ustar\0", 6));
  field(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  field(148, 8, octal(sum, 6) + std::string(1, '\0') + " ");
  std::string out = h + data;
  out.append((512 - data.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

}  // namespace containers

#endif  // VXCORE_TESTS_CONTAINERS_H
