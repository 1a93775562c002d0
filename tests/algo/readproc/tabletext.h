// Recalibration table texts for tests: the five sections with correct header lines around the
// rows a test gives.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tabletext {

// Each line gets its own newline, the last one too; an empty list gives an empty string.
inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Rows are inserted unchecked, so a test must supply them tab-separated, in the column order of
// their section's header.
struct TableText {
  std::vector<std::string> args;
  std::vector<std::string> quantized;
  std::vector<std::string> recal0, recal1, recal2;

  // A section is a size line, a title, a column header, the rows and a blank line. The size line
  // gives the column count, fixed in the text, then the row count from the vector: two quantized
  // rows give ":3:2".
  std::string str() const {
    const std::string m = "#:KORVALIN_QCAL_TABLE";
    std::string s = m + ".V1:5\n";
    s += m + ":2:" + std::to_string(args.size()) + ";\n" + m +
         ":Arguments:Recalibration argument collection values used in this run\nArgument\tValue\n" +
         joinLines(args) + "\n";
    s += m + ":3:" + std::to_string(quantized.size()) + "\n" + m +
         ":Quantized:Quality quantization map\nQualityScore\tCount\tQuantizedScore\n" +
         joinLines(quantized) + "\n";
    s += m + ":6:" + std::to_string(recal0.size()) + "\n" + m +
         ":RecalTable0:\nReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\t"
         "Errors\n" +
         joinLines(recal0) + "\n";
    s += m + ":6:" + std::to_string(recal1.size()) + "\n" + m +
         ":RecalTable1:\nReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n" +
         joinLines(recal1) + "\n";
    s += m + ":8:" + std::to_string(recal2.size()) + "\n" + m +
         ":RecalTable2:\nReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\t"
         "EmpiricalQuality\tObservations\tErrors\n" +
         joinLines(recal2) + "\n";
    return s;
  }
};

inline bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that a short write still closes the file; it also flushes buffered
  // data, so its failure counts as a failed write.
  return std::fclose(f) == 0 && ok;
}

}  // namespace tabletext
