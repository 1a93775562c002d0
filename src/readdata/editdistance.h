// The edit distance (NM) of an alignment against the reference, and the tag update of a record
// whose alignment was changed, so that NM and MD never describe an alignment the record no
// longer has.
#pragma once

#include <cstdint>

struct BamRecord;

// Mismatches in M, = and X plus the lengths of I and D, as samtools calmd counts them: a read
// base matches when its code equals the reference's and is not N, or when it is '='. `ref` holds
// the reference bases of [refStart, refStart + refLen) (case-insensitive); aligned bases outside
// that span are not counted, so the caller passes the record's whole span.
int32_t bam_edit_distance(const BamRecord* r, const char* ref, int64_t refStart, int64_t refLen);

// Drops MD and sets an integer NM to `nm` where it stands: 'I'/'i' keep their type, the narrower
// types become unsigned ('C', 'S') and are widened when the value does not fit, so it is never
// truncated. A record without NM gets none; an NM that is not an integer is left alone.
void bam_set_edit_distance(BamRecord* r, int32_t nm);
