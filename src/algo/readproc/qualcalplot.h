// Plot data of recalibration tables: one comma-separated file that sets tables (before and after
// recalibration, say) side by side, read group by read group and covariate value by covariate
// value, for charting by an outside tool.
#pragma once

#include <string>
#include <utility>
#include <vector>

class QualCalTable;

// The header line of the plot file, with its newline.
extern const char kQualCalPlotHeader[];

// Appends one line per read group, covariate, covariate value and event of `table`, which must
// have been loaded with its rows kept (not computed). Rows of one covariate value at several
// qualities are summed; their reported quality becomes the observation-weighted mean error
// rate. Lines are in read-group name order, then Context, Cycle, QualityScore, then value text,
// then event M, I, D; each ends with `label`.
void appendQualCalPlotRows(const QualCalTable& table, const std::string& label, std::string* out);

// Writes the plot file at `path`: the header, then the rows of each {table path, label} in
// order. Throws std::invalid_argument ("QualCal: failed to open csv file <path> for writing")
// when the file cannot be created, the table loader's std::invalid_argument for a table that
// cannot be loaded (the lines of the tables before it stay in the file), and
// std::runtime_error when writing fails.
void writeQualCalPlotCsv(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& inputs);
