// The somatic site annotations' tandem-repeat reading of a called indel.
#pragma once

#include <cstdint>

#include "algo/onco/Onco2Algo/dozoengine.h"

class Haplotype;
struct Allele;

// The tandem repeat that the change from `ref` to `alt` (both with their anchor base, at
// reference position `pos`) makes longer or shorter: the unit is the shortest period of the
// longer allele's tail, and the counts are the unit's repeats in the reference and in the
// alternative sequence, read on along `refHaplotype`. No repeat (unit length 0) when the lengths
// are equal or either count is not positive.
TandemRepeat findTandemRepeat(const Allele& ref, const Allele& alt, const Haplotype& refHaplotype, uint32_t pos);
