// A reference contig entry: the unit of every contig list of the system.
#pragma once

#include <cstdint>

struct Contig {
  const char* name;  // not owned: points into the storage of whoever made the list
  uint32_t start;    // first position; 0 for contigs of a reference or an interval-list header
  uint32_t length;   // number of bases
};
