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

// A new zero-filled BamHeader (malloc family) whose reference i is contigs[i] and whose text is,
// one line each: `headerLine` (null: "@HD\tVN:1.5\tSO:coordinate"), an @SQ line per contig
// (with M5 when `md5s` holds the contig's name), then lines1, lines2 and lines3 unchanged.
// The caller calls bam_header_destroy and then frees the object. std::bad_alloc when memory
// runs out; std::length_error when the text or the contig count does not fit a BAM header.
BamHeader* buildBamHeader(const char* headerLine, const std::vector<Contig>& contigs,
                          const std::map<std::string, std::string>& md5s,
                          const std::vector<std::string>& lines1,
                          const std::vector<std::string>& lines2,
                          const std::vector<std::string>& lines3);
