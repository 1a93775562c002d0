#include "algo/metrics/alignmentstat.h"

#include <memory>
#include <stdexcept>

#include "algo/metrics/alignmentsummarymetric.h"
#include "base/optionparser.h"

namespace {

// The adapters looked for unless --adapter_seq names others, kept as the option's text so that
// the usage shows the very list in use.
constexpr char kDefaultAdapters[] =
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT,"
    "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG,"
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT,"
    "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG,"
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT,"
    "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";

const OptionDesc kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters", kDefaultAdapters},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat");

// A pair pointing apart by more than this is chimeric.
constexpr int64_t kMaxInsertSize = 100000;

// Pieces cut at every comma, empty ones kept; an empty text gives no piece.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    pieces.push_back(text.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return pieces;
}

}  // namespace

AlignmentStat::AlignmentStat(AlgoContext* ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argv[0]), adapters(splitCommas(kDefaultAdapters)) {
  OptionParser parser(kAlignmentStatOptions, name);
  if (helpMode()) {
    printHelp("[algo_options] aln_metrics.txt", &parser);
    return;
  }
  for (int row; (row = nextOption(parser, argc, argv)) != -1;) {
    if (std::string(parser.options()[static_cast<size_t>(row)].name) == "adapter_seq") adapters = splitCommas(optarg);
  }
  takeOutput(argc, argv, optind);
  addFactory(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters, kMaxInsertSize));
}
