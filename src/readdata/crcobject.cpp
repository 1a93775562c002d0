#include "readdata/crcobject.h"

#include <crcutil/generic_crc.h>

// 64-bit table entries read a word at a time, four words interleaved: the shape for which the
// library carries its hand-tuned x86-64 inner loop.
struct CrcObject::Tables {
  crcutil::GenericCrc<crcutil::uint64, crcutil::uint64, crcutil::uint64, 4> crc;
};

CrcObject::CrcObject(uint64_t polynomial, int degree, bool canonical) : tables_(new Tables) {
  tables_->crc.Init(polynomial, degree, canonical);
}

CrcObject::~CrcObject() = default;

uint64_t CrcObject::extend(uint64_t crc, const void* buf, size_t len) const {
  return tables_->crc.CrcDefault(buf, len, crc);
}
