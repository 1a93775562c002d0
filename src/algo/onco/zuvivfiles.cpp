/*
 * Turns finished locus and allele statistics into the text of the call-stats table, and holds the
 * small text helpers that go with it. The header and the row writer are tied only by column order,
 * so a change to one needs the same change in the other. A row draws on the failure names and on
 * the normals count parsed from a panel record. Nothing here keeps state between calls: the tables
 * are constant and the streams belong to the caller.
 */
#include "algo/onco/zuvivfiles.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "algo/onco/zuvivmodel.h"
#include "base/strictparse.h"
#include "readdata/read.h"

// Entry i is the name of failure bit i, so the order is part of the mask's meaning and must match
// the descriptions below.
const char* const kZuvivFailureNames[12] = {
    "fstar_tumor_lod", "nearby_gap_events", "possible_contamination", "germline_risk",
    "normal_lod", "alt_allele_in_normal", "clustered_read_position", "strand_artifact",
    "poor_mapping_region_mapq0", "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals", "triallelic_site"};

// The quotation marks are part of each text, so a caller must not add its own.
const char* const kZuvivFailureDescriptions[12] = {
    "\"Rejected due to low fstar tumor lod\"",
    "\"Rejected due to nearby indels\"",
    "\"Rejected due to possible contamination\"",
    "\"Rejected due to germline risk\"",
    "\"Rejected due to low normal lod\"",
    "\"Rejected due to alt allele in normal\"",
    "\"Rejected due to clustered read position\"",
    "\"Rejected due to strand artifact\"",
    "\"Rejected due to too many mapq0 reads in poor_mapping_region\"",
    "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\"",
    "\"Rejected due to panel_of_normals has the same variant\"",
    "\"Rejected due to triallelic site\""};

const char kWiggleTrackLine[] = "track type=wiggle_0 name=SomaticCoverage\n";

namespace {
// The array size is repeated as the loop bound in writeCallStatsHeader, so a new column has to
// change both. strand_bias_counts is one column, although its value holds four numbers.
const char* const kColumns[51] = {
    "contig", "position", "context", "ref_allele", "alt_allele", "tumor_name", "normal_name", "score",
    "dbsnp_site", "covered", "power", "tumor_power", "normal_power", "normal_power_nsp",
    "normal_power_wsp", "total_reads", "map_Q0_reads", "init_t_lod", "t_lod_fstar",
    "t_lod_fstar_forward", "t_lod_fstar_reverse", "tumor_f", "contaminant_fraction",
    "contaminant_lod", "t_q20_count", "t_ref_count", "t_alt_count", "t_ref_sum", "t_alt_sum",
    "t_ref_max_mapq", "t_alt_max_mapq", "t_ins_count", "t_del_count", "normal_best_gt",
    "init_n_lod", "normal_f", "n_q20_count", "n_ref_count", "n_alt_count", "n_ref_sum", "n_alt_sum",
    "power_to_detect_positive_strand_artifact", "power_to_detect_negative_strand_artifact",
    "strand_bias_counts", "tumor_alt_fpir_median", "tumor_alt_fpir_mad", "tumor_alt_rpir_median",
    "tumor_alt_rpir_mad", "observed_in_normals_count", "failure_reasons", "judgement"};

// Narrows the 64-bit counters to what %d expects; a value above INT32_MAX wraps, so 3000000000
// prints as -1294967296.
int i32(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }

void writeMedianMad(FILE* out, double median, double mad) {
  // Offsets within a read are not negative, so a negative median marks a missing value; both
  // columns are still filled to keep the row aligned.
  if (median < 0) fputs("\tn/a\tn/a", out);
  else fprintf(out, "\t%.6f\t%.6f", median, mad);
}
}  // namespace

void writeCallStatsHeader(FILE* out) {
  fputs("##korvlin onco1Algo\n", out);
  for (int i = 0; i < 51; ++i) {
    if (i) fputc('\t', out);
    fputs(kColumns[i], out);
  }
  fputc('\n', out);
}

// Takes a 0-based position and prints it 1-based. Each fprintf after the first starts with a tab,
// so the pieces must stay in this order to match the header.
void writeCallStatsRow(FILE* out, const ZuvivRowContext& run, uint32_t position, const char* context,
                       const ZuvivLocusStats& ls, const ZuvivAlleleStats& as) {
  const ZuvivLocus& l = ls.locus;
  const bool dbsnp = l.siteFlags & kSiteDbsnp, cosmic = l.siteFlags & kSiteCosmic;
  const char* site = dbsnp && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : dbsnp ? "DBSNP" : "NOVEL";
  // The score column is a constant 0 in the format text, without an argument.
  fprintf(out, "%s\t%d\t%.7s\t%c\t%c\t%s\t%s\t0\t%s\t%s", run.contig, static_cast<int>(position + 1), context,
          l.refBase, as.altBase, run.tumorName, run.normalName, site,
          (l.siteFlags & kSiteCovered) ? "COVERED" : "UNCOVERED");
  fprintf(out, "\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%d\t%d", ls.power, ls.tumor_power, ls.normal_power,
          ls.normal_power_nsp, ls.normal_power_wsp, i32(ls.total_reads), i32(ls.map_Q0_reads));
  fprintf(out, "\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f", as.init_t_lod, as.t_lod_fstar, as.t_lod_fstar_forward,
          as.t_lod_fstar_reverse, as.tumor_f, run.contaminationFraction, as.contaminant_lod);
  fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", i32(l.tumorQ20), i32(as.t_ref_count), i32(as.t_alt_count),
          i32(as.t_ref_sum), i32(as.t_alt_sum), as.t_ref_max_mapq, as.t_alt_max_mapq, i32(l.insReads),
          i32(l.delReads));
  // An index beyond the ten genotypes falls back to the last one instead of reading past the
  // table.
  const uint8_t* gt = kGenotypeAlleles[as.normal_best_gt < 10 ? as.normal_best_gt : 9];
  fprintf(out, "\t%c%c\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d", kBaseLetters[gt[0]], kBaseLetters[gt[1]], as.init_n_lod,
          as.normal_f, i32(l.normalQ20), i32(as.n_ref_count), i32(as.n_alt_count), i32(as.n_ref_sum),
          i32(as.n_alt_sum));
  fprintf(out, "\t%.6f\t%.6f\t(%d,%d,%d,%d)", as.power_to_detect_positive_strand_artifact,
          as.power_to_detect_negative_strand_artifact, i32(as.strand_bias_counts[0]),
          i32(as.strand_bias_counts[1]), i32(as.strand_bias_counts[2]), i32(as.strand_bias_counts[3]));
  writeMedianMad(out, as.tumor_alt_fpir_median, as.tumor_alt_fpir_mad);
  writeMedianMad(out, as.tumor_alt_rpir_median, as.tumor_alt_rpir_mad);
  // Without a panel record the count is 0; a count that cannot be parsed prints as -1.
  const int pon = l.ponRecord ? observedInNormalsCount(l.ponRecord->line + l.ponRecord->offsets[VCFCache::Record::kInfo]) : 0;
  fprintf(out, "\t%d\t%s\t%s\n", pon, failureNames(as.failures, ',').c_str(), as.failures ? "REJECT" : "KEEP");
}

void referenceContext(char out[8], const char* window, uint32_t windowStart, size_t windowLength,
                      uint32_t position) {
  static const int kOffsets[7] = {-3, -2, -1, 0, 1, 2, 3};
  for (int i = 0; i < 7; ++i) {
    const int64_t p = static_cast<int64_t>(position) + kOffsets[i];
    // Testing for a negative position first separates the start of the contig ('-') from bases
    // outside the loaded window ('N'). Position 1 in a window from 0 gives two dashes, base 0, x,
    // then bases 2 to 4.
    if (kOffsets[i] == 0) out[i] = 'x';
    else if (p < 0) out[i] = '-';
    else if (p < windowStart || p >= static_cast<int64_t>(windowStart + windowLength)) out[i] = 'N';
    else out[i] = window[p - windowStart];
  }
  out[7] = 0;
}

// Joins the names in ascending bit order: mask 0x5 with ';' gives
// fstar_tumor_lod;possible_contamination. Mask 0 gives an empty string, and bits above 11 are
// ignored.
std::string failureNames(uint32_t mask, char separator) {
  std::string s;
  for (int i = 0; i < 12; ++i) {
    if (!(mask & (1u << i))) continue;
    if (!s.empty()) s += separator;
    s += kZuvivFailureNames[i];
  }
  return s;
}

// Adds up the comma-separated AC values: AN=10;AC=3,4 gives 7. Returns 0 without a text or key and
// -1 if a value does not parse or the sum exceeds INT32_MAX. The text must end with a null byte
// where the column ends, as the searches stop only there or at a ';'.
int observedInNormalsCount(const char* info) {
  if (!info) return 0;
  const char* ac = info;
  // A key starts the column or follows a ';' (NAC= is another key).
  if (strncmp(ac, "AC=", 3) != 0) {
    ac = strstr(info, ";AC=");
    if (!ac) return 0;
    // Steps over the ';' so that both ways of finding the key leave ac on its first letter.
    ++ac;
  }
  ac += 3;
  const char* stop = ac + strcspn(ac, ";");
  int64_t count = 0;
  for (const char* p = ac;;) {
    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(stop - p)));
    const char* pieceEnd = comma ? comma : stop;
    int32_t v;
    if (!strictparse::parse_field_integer<int32_t>(std::string_view(p, static_cast<size_t>(pieceEnd - p)), v, 0, INT32_MAX)) {
      return -1;
    }
    // The 64-bit sum cannot overflow here, as both parts are at most INT32_MAX before the check.
    count += v;
    if (count > INT32_MAX) return -1;
    if (!comma) break;
    p = comma + 1;
  }
  return static_cast<int>(count);
}

// The order of the list decides, not the place in the path: a path with both b37 and hg19 gives
// hg19. Directory names count too. The result is a string literal, so the caller must not free it.
const char* assemblyFromPath(const std::string& path) {
  static const char* const kNames[] = {"hg18", "hg19", "b36", "b37", "v37", "hg38"};
  for (const char* n : kNames)
    if (path.find(n) != std::string::npos) return strcmp(n, "v37") == 0 ? "b37" : n;
  return "hg19";
}

// Prints one tab-separated, SAM-like line with 1-based positions and qualities as Phred+33
// characters. Only the low eight flag bits are shown, and the mate's contig column repeats the
// read's own.
void debugPrintRead(FILE* out, const Read* r, const char* contig) {
  fprintf(out, "%s\t%d\t%s\t%d\t", r->name, r->flag & 0xff, contig, static_cast<int>(r->pos + 1));
  fprintf(out, "%d\t%s\t", r->mapq, r->cigarString().c_str());
  fprintf(out, "%s\t%d\t%d\t", contig, r->mpos + 1, r->isize);
  fwrite(r->bases(), 1, static_cast<size_t>(r->length), out);
  fputc('\t', out);
  const uint8_t* q = r->quals();
  for (int i = 0; i < r->length; ++i) fputc(q[i] + 33, out);
  fputc('\n', out);
}
