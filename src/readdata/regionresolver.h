// Region strings read against a contig dictionary.
//
// Contig names may hold ':' (HLA contigs such as "HLA-A*01:01:01:01") and ',' (names made by
// merging tools), so a region string cannot be cut at its first ':' nor a list at every ','.
// The rule, the one samtools applies:
//   - a text that names a contig whole is that contig;
//   - otherwise the text before its last ':' must name a contig and the rest be coordinates
//     (pos, start-, start+, start-end, start+length; 1-based, inclusive);
//   - "{NAME}" and "{NAME}:coordinates" quote a name, so that any contig can be selected;
//   - a text that reads validly both ways is refused as ambiguous.
// A list is cut at the commas that leave every piece a valid region; a list that can be cut in
// two valid ways is ambiguous. Blanks are no part of any form. "NO_COOR" (optionally followed by
// ':' and anything) selects the unmapped reads, whatever the dictionary holds.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/contig.h"
#include "readdata/intervallist.h"

class RegionResolver {
 public:
  // `contigs` must outlive the resolver: resolved intervals point at their names.
  explicit RegionResolver(const std::vector<Contig>& contigs);

  // Resolves one region string. On failure returns false and sets `cause` to a message that
  // quotes the text; `out` is then untouched.
  bool resolve(std::string_view text, Interval* out, std::string* cause) const;

  // Resolves a comma-separated list of region strings, appending to `out`. Empty pieces add
  // nothing. On failure returns false with the cause, and `out` is untouched.
  bool resolveList(std::string_view text, std::vector<Interval>* out, std::string* cause) const;

  // The text of [start, end) of `contig` (0-based, half-open) that resolve() reads back as that
  // region: "name:start-end", or "{name}:start-end" when the name would be misread or cut.
  std::string format(const Contig& contig, uint32_t start, uint32_t end) const;

  // The contig of that exact name, or null.
  const Contig* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const Contig*> byName_;
};
