// A read of the pair-HMM tests: its own bases and qualities, and optional BI/BD text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/read.h"

namespace pairhmmtest {

struct TestRead : Read {
  std::string seq, ins, del;
  std::vector<uint8_t> q;
  TestRead(std::string bases, std::vector<uint8_t> quals, uint8_t mq = 60)
      : seq(std::move(bases)), q(std::move(quals)) {
    name = "r1";
    basesPtr = seq.data();
    qualsPtr = q.data();
    length = static_cast<int32_t>(seq.size());
    mapq = mq;
    pos = 1000;
    end = 1000 + length;
  }
  // Every base of the same quality.
  TestRead(const std::string& bases, int qual, uint8_t mq = 60)
      : TestRead(bases, std::vector<uint8_t>(bases.size(), static_cast<uint8_t>(qual)), mq) {}
  char* insertionQuals() const override {
    return ins.empty() ? Read::insertionQuals() : const_cast<char*>(ins.data());
  }
  char* deletionQuals() const override {
    return del.empty() ? Read::deletionQuals() : const_cast<char*>(del.data());
  }
};

}  // namespace pairhmmtest
