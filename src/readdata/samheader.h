// SAM header text of written alignment files: one header line from its fields, and the complete
// BamHeader (reference list and text) of an output file.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct BamHeader;
struct Contig;

// "@" + type, then "\t" + key + ":" + value for each field in order. Keys are taken as they
// are; tabs, carriage returns and line feeds in a value become blanks (headerSafeText), so a
// command line or path in a value can never split the line.
std::string samHeaderLine(const char* type,
                          const std::vector<std::pair<std::string, std::string>>& fields);

// Whether SAM version text `a` ("major.minor") is below `b`; text that is no such number sorts
// below any that is.
bool samVersionBelow(const std::string& a, const std::string& b);

// The @HD line of an output sorted by coordinate: VN 1.5, or the inputs' version when higher,
// so that an output never claims an older format than the lines it repeats.
std::string samHdLine(const std::string& inputVersion);

// A @PG line that continues the chain of `existing` (@PG lines as written): PP names the ID of
// the last of them, and `id` gets ".1", ".2", ... when one of them already uses it. `fields`
// follow ID and PP.
std::string samChainedPgLine(const std::vector<std::string>& existing, const std::string& id,
                             const std::vector<std::pair<std::string, std::string>>& fields);

// A new zero-filled BamHeader (malloc family) whose reference i is contigs[i] and whose text is,
// one line each: `headerLine` (null: "@HD\tVN:1.5\tSO:coordinate"), an @SQ line per contig
// (with M5 when `md5s` holds the contig's name, then the contig's fields in `sqExtras` when
// given), then lines1, lines2 and lines3 unchanged.
// The caller calls bam_header_destroy and then frees the object. std::bad_alloc when memory
// runs out; std::length_error when the text or the contig count does not fit a BAM header.
BamHeader* buildBamHeader(const char* headerLine, const std::vector<Contig>& contigs,
                          const std::map<std::string, std::string>& md5s,
                          const std::vector<std::string>& lines1,
                          const std::vector<std::string>& lines2,
                          const std::vector<std::string>& lines3,
                          const std::map<std::string, std::string>* sqExtras = nullptr);
