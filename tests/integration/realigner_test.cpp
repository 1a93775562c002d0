// Realigner through the real driver on a simulated genome with planted indels, judged by
// samtools and bcftools: indel placement and calls against the truth, nothing lost or invented,
// mate fields and moved records, the same output for any thread count, chunk size, shard size
// or output format, and failures that stop before anything is passed off as complete.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kScripts = kData + "/realign";
const std::string kSim = std::string(KORV_BIG_BAM).substr(0, std::string(KORV_BIG_BAM).rfind('/')) + "/realign";
const std::string kInput = kSim + "/sim.bam";
const std::string kKnown = kSim + "/known.vcf.gz";

const auto sh = &testutil::check;

std::string realign(const std::string& dir, const std::string& driverArgs, const std::string& algoArgs,
                    const std::string& out = "out.bam", const std::string& input = kInput) {
  auto r = testutil::run("cd " + dir + " && " + kDriver + " -r " + kRef + " -i " + input + " " + driverArgs +
                         " --algo Realigner " + algoArgs + " " + out);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

struct Score {
  long carried = 0, misplaced = 0;
  double f1 = 0;
};

Score score(const std::string& bam) {
  std::istringstream in(sh(kScripts + "/score_indels.sh " + kRef + " " + bam + " " + kSim));
  Score s;
  in >> s.carried >> s.misplaced >> s.f1;
  return s;
}

// Records and flags, the index, and the unmapped tail: nothing lost, nothing invented.
void expectSameRecords(const std::string& out, const std::string& viewOpts = "") {
  const std::string keys = " | cut -f1,2,10,11 | sort | md5sum";
  EXPECT_EQ(sh("samtools view " + viewOpts + " " + out + keys), sh("samtools view " + kInput + keys));
  EXPECT_EQ(sh("samtools view -u " + viewOpts + " " + out + " | samtools flagstat -"), sh("samtools flagstat " + kInput));
  sh("samtools quickcheck " + out);
}

TEST(RealignerRun, PlacesPlantedIndelsBetterAndKeepsEveryRecordOnce) {
  testutil::TempDir dir;
  const Score before = score(kInput);
  for (const std::string& known : std::vector<std::string>{"", "-k " + kKnown}) {
    realign(dir.path(), "-t 4", known);
    const std::string out = dir.file("out.bam");
    const Score after = score(out);
    std::cout << "[ figures  ] " << (known.empty() ? "without" : "with") << " known sites: reads carrying a planted indel "
              << before.carried << " -> " << after.carried << ", misplaced " << before.misplaced << " -> "
              << after.misplaced << ", indel F1 " << before.f1 << " -> " << after.f1 << "\n";
    EXPECT_GT(after.carried, before.carried) << known;
    EXPECT_LT(after.misplaced, before.misplaced) << known;
    EXPECT_GE(after.f1, before.f1) << known;

    expectSameRecords(out);
    EXPECT_EQ(sh("samtools view " + out + " '*' | cut -f1-11"), sh("samtools view " + kInput + " '*' | cut -f1-11"));
    // samtools accepts the order, and region counts through our index equal those through its own.
    sh("mkdir -p " + dir.file("copy") + " && cp " + out + " " + dir.file("copy/") + " && samtools index " +
       dir.file("copy/out.bam"));
    for (const char* region : {"chr1:1-5000", "chr1:20000-35000", "chr2:1-40000", "chrM", "*"}) {
      EXPECT_EQ(sh("samtools view -c " + out + " " + region), sh("samtools view -c " + dir.file("copy/out.bam") + " " + region))
          << region;
    }
    const std::string report = sh(kScripts + "/check_output.sh " + kRef + " " + kInput + " " + out);
    EXPECT_EQ(report.find('\n'), report.rfind('\n')) << "violations:\n" << report;
    EXPECT_EQ(report.rfind("pairs=", 0), 0u) << report;
    std::cout << "[ figures  ] " << report;
    EXPECT_EQ(report.find("moved=0\n"), std::string::npos) << report;
  }
}

TEST(RealignerRun, SameOutputForThreadsChunksShardsAndFormats) {
  testutil::TempDir dir;
  const std::string records = " | md5sum";
  const std::string header = " | grep -v '^@PG' | md5sum";
  realign(dir.path(), "-t 1", "-k " + kKnown, "base.bam");
  const std::string base = sh("samtools view " + dir.file("base.bam") + records);
  const std::string baseHeader = sh("samtools view -H " + dir.file("base.bam") + header);
  struct Case {
    const char* driverArgs;
    const char* algoArgs;
  } cases[] = {{"-t 4", ""},
               {"-t 16", ""},
               {"-t 4", "--chunk_size 0"},   // sequential consensus search everywhere
               {"-t 4", "--chunk_size 1"},   // pool jobs of one consensus each
               {"-t 16", "--chunk_size 7"},
               {"-t 4 --shard_param 20000/1000", ""},
               // Steps that divide nothing, over one shard: targets, read hand-over and mate
               // fixing carry across step edges.
               {"-t 4 --shard_param 1000000/71", ""},
               {"-t 3 --shard_param 1000000/37", ""}};
  for (const Case& c : cases) {
    testutil::TempDir run;
    realign(run.path(), c.driverArgs, std::string(c.algoArgs) + " -k " + kKnown);
    EXPECT_EQ(sh("samtools view " + run.file("out.bam") + records), base) << c.driverArgs << " " << c.algoArgs;
    EXPECT_EQ(sh("samtools view -H " + run.file("out.bam") + header), baseHeader);
    EXPECT_EQ(sh("ls -A " + run.path()), "out.bam\nout.bam.bai\n") << "no part file left";
  }
  // CRAM output: the same alignments, nothing lost.
  realign(dir.path(), "-t 4 --shard_param 20000/1000", "-k " + kKnown, "out.cram");
  const std::string ref = " -T " + kRef;
  expectSameRecords(dir.file("out.cram"), ref);
  EXPECT_EQ(sh("samtools view" + ref + " " + dir.file("out.cram") + " | cut -f1-9 | md5sum"),
            sh("samtools view " + dir.file("base.bam") + " | cut -f1-9 | md5sum"));
}

TEST(RealignerRun, PassingOverStretchesWithoutReadsLeavesTheOutputAsStepping) {
  // Islands of full coverage, where reads are realigned, in a sea of one read in sixty: the
  // stretches between islands are passed over, and islands start and end next to them. Beside
  // GCBias, which counts the reference of every step, the walker visits every step: that run
  // is the baseline.
  testutil::TempDir dir;
  const std::string few = dir.file("few.bam");
  sh("samtools view -h " + kInput + " | awk '/^@/ { print; next } { k = int($4 / 1000) } ($3 == \"chr1\" && (k == 4 || "
     "k == 19 || k == 59)) || ($3 == \"chr2\" && (k == 0 || k == 20)) || NR % 60 == 0' | samtools sort -o " + few +
     " - 2>/dev/null && samtools index " + few);
  // A target cleaned within the step 1000-1500 takes a read of mapping quality 0 (no evidence)
  // that reaches past the step's end; then nothing until a read far on.
  const std::string planted = dir.file("planted.bam");
  const std::string bases(100, 'A'), quals(100, 'I');
  std::string sam = "@SQ\\tSN:chr1\\tLN:60000\\n@SQ\\tSN:chr2\\tLN:40000\\n@SQ\\tSN:chrM\\tLN:16569\\n"
                    "@RG\\tID:g\\tSM:s\\tPL:ILLUMINA\\n";
  const std::vector<std::string> reads = {"d1\\t0\\tchr1\\t1381\\t60\\t50M2D50M", "d2\\t0\\tchr1\\t1381\\t60\\t50M2D50M",
                                          "z\\t0\\tchr1\\t1431\\t0\\t100M", "far\\t0\\tchr1\\t30001\\t60\\t100M"};
  for (const std::string& r : reads) sam += r + "\\t*\\t0\\t0\\t" + bases + "\\t" + quals + "\\tRG:Z:g\\n";
  sh("printf '" + sam + "' | samtools sort -o " + planted + " - 2>/dev/null && samtools index " + planted);

  // Known sites make targets in the stretches passed over too.
  const std::string records = " | md5sum";
  for (const std::string& input : {few, planted}) {
    for (const std::string& known : {std::string(), " -k " + kKnown}) {
      std::string first;
      for (const char* driverArgs : {"-t 1", "-t 3 --shard_param 20000/500", "-t 2 --shard_param 7000/300"}) {
        std::string views[2];
        for (int i = 0; i < 2; ++i) {
          const std::string beside = i == 0 ? "" : " --algo GCBias --summary s.txt g.txt";
          auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + input + " " +
                                 driverArgs + " --algo Realigner" + known + " out.bam" + beside);
          ASSERT_EQ(r.status, 0) << r.err;
          views[i] = sh("samtools view " + dir.file("out.bam") + records);
        }
        EXPECT_EQ(views[0], views[1]) << input << known << " " << driverArgs;
        if (first.empty()) first = views[0];
        EXPECT_EQ(views[0], first) << input << known << " " << driverArgs;
      }
    }
    // Nothing lost and nothing written twice.
    EXPECT_EQ(sh("samtools view " + dir.file("out.bam") + " | cut -f1,2,10,11 | sort | md5sum"),
              sh("samtools view " + input + " | cut -f1,2,10,11 | sort | md5sum"))
        << input;
    // Some reads were realigned.
    EXPECT_NE(sh("samtools view " + dir.file("out.bam") + " | cut -f1-9 | md5sum"),
              sh("samtools view " + input + " | cut -f1-9 | md5sum"))
        << input;
  }
}

// The reads that a run moved: contig, input start and output start (1-based).
struct Move {
  std::string contig;
  long from = 0, to = 0;
};

std::vector<Move> movedReads(const std::string& out) {
  const std::string keys = " | awk '{ print $1 \"/\" int($2 / 64) % 4, $3, $4 }' | LC_ALL=C sort > ";
  sh("samtools view " + kInput + keys + out + ".in && samtools view " + out + keys + out + ".out");
  std::istringstream in(sh("LC_ALL=C join " + out + ".in " + out + ".out | awk '$3 != $5 { print $2, $3, $5 }'"));
  std::vector<Move> moves;
  for (Move m; in >> m.contig >> m.from >> m.to;) moves.push_back(m);
  return moves;
}

// The number of the part whose regions ("chr1", "chr1:101-200", comma-separated) hold a start.
int partOf(const std::vector<std::string>& parts, const std::string& contig, long pos) {
  for (size_t k = 0; k < parts.size(); ++k) {
    std::istringstream list(parts[k]);
    for (std::string region; std::getline(list, region, ',');) {
      const size_t colon = region.find(':');
      if (region.substr(0, colon) != contig) continue;
      if (colon == std::string::npos) return static_cast<int>(k);
      const long first = std::stol(region.substr(colon + 1)), last = std::stol(region.substr(region.find('-') + 1));
      if (first <= pos && pos <= last) return static_cast<int>(k);
    }
  }
  return -1;
}

TEST(RealignerRun, ReadsMovedAcrossShardEdgesComeOutAsInTheSingleRun) {
  // The single run moves a few reads by some bases, left (a deletion placed at their start) and
  // right (a leading insertion). Shard edges and --shard cuts between a read's old and new start
  // must change nothing: the read is written by the part holding its new start, and its mate's
  // fields follow it on the other side.
  testutil::TempDir dir;
  const std::string known = " -k " + kKnown;
  realign(dir.path(), "-t 3", known, "base.bam");
  const std::string base = sh("samtools view " + dir.file("base.bam") + " | md5sum");
  const std::vector<Move> moves = movedReads(dir.file("base.bam"));
  ASSERT_FALSE(moves.empty());

  int crossedEdges = 0;
  for (const char* param : {"313", "364", "383", "777", "20000/500", "1000/37"}) {
    const long size = std::stol(param);
    bool crossed = false;
    for (const Move& m : moves) crossed = crossed || (m.from - 1) / size != (m.to - 1) / size;
    crossedEdges += crossed;
    realign(dir.path(), std::string("-t 3 --shard_param ") + param, known, "sized.bam");
    EXPECT_EQ(sh("samtools view " + dir.file("sized.bam") + " | md5sum"), base)
        << "--shard_param " << param << (crossed ? " (a moved read crosses an edge)" : "");
  }
  EXPECT_GE(crossedEdges, 3) << "shard edges lie between the old and new starts of moved reads";

  const std::vector<std::vector<std::string>> splits = {
      // Left across the cut, by 18 bases; then cuts at the new and at the old start.
      {"chr1:1-29115", "chr1:29116-60000,chr2,chrM,NO_COOR"},
      {"chr1:1-29108", "chr1:29109-60000,chr2,chrM,NO_COOR"},
      {"chr1:1-29107", "chr1:29108-60000,chr2,chrM,NO_COOR"},
      {"chr1:1-29125", "chr1:29126-60000,chr2,chrM,NO_COOR"},
      // Right across the cut, by one base.
      {"chr1:1-21539", "chr1:21540-60000,chr2,chrM,NO_COOR"},
      // Several cuts at once, on every contig.
      {"chr1:1-21539", "chr1:21540-29115", "chr1:29116-60000,chr2:1-18190", "chr2:18191-40000,chrM:1-7655",
       "chrM:7656-16569,NO_COOR"},
  };
  int crossings = 0;
  for (const std::vector<std::string>& parts : splits) {
    std::string inputs;
    for (size_t k = 0; k < parts.size(); ++k) {
      const std::string part = "part" + std::to_string(k) + ".bam";
      realign(dir.path(), "-t 3 --shard " + parts[k], known, part);
      inputs += " -i " + dir.file(part);
    }
    for (const Move& m : moves) crossings += partOf(parts, m.contig, m.from) != partOf(parts, m.contig, m.to);
    sh("cd " + dir.path() + " && " + kDriver + " -r " + kRef + inputs + " --algo ReadWriter joined.bam 2>&1");
    EXPECT_EQ(sh("samtools view " + dir.file("joined.bam") + " | md5sum"), base) << parts[0] << " ...";
    sh("rm -f " + dir.file("part*"));
  }
  EXPECT_GE(crossings, 5) << "the cuts lie between the old and new starts of moved reads";
}

TEST(RealignerRun, PairsWithDistantMatesComeOutTheSameWhereverShardsAreCut) {
  // Mates 20 kb apart (some with template length 0), on other contigs, and unmapped beside their
  // mates: every record comes out the same at any thread count, shard size, step and --shard
  // split, with mate fields that samtools fixmate confirms, while reads are still moved.
  testutil::TempDir dir;
  const std::string far = dir.file("far.bam");
  sh(kScripts + "/make_far_mates.sh " + kInput + " " + far);
  const std::string known = " -k " + kKnown;
  realign(dir.path(), "-t 1", known, "base.bam", far);
  const std::string base = sh("samtools view " + dir.file("base.bam") + " | md5sum");
  for (const char* driverArgs :
       {"-t 2", "-t 8", "-t 3 --shard_param 10000/1000", "-t 2 --shard_param 1000000/37", "-t 3 --shard_param 777/71"}) {
    realign(dir.path(), driverArgs, known, "out.bam", far);
    EXPECT_EQ(sh("samtools view " + dir.file("out.bam") + " | md5sum"), base) << driverArgs;
  }
  // Parts cut between far mates, each at a step of its own, joined.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"chr1:1-20000", "--shard_param 1000000/37"},
      {"chr1:20001-60000,chr2:1-20000", ""},
      {"chr2:20001-40000,chrM,NO_COOR", "--shard_param 1000000/71"}};
  std::string inputs;
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string part = "part" + std::to_string(k) + ".bam";
    realign(dir.path(), "-t 2 --shard " + parts[k].first + " " + parts[k].second, known, part, far);
    inputs += " -i " + dir.file(part);
  }
  sh("cd " + dir.path() + " && " + kDriver + " -r " + kRef + inputs + " --algo ReadWriter joined.bam 2>&1");
  EXPECT_EQ(sh("samtools view " + dir.file("joined.bam") + " | md5sum"), base);

  const std::string out = dir.file("base.bam");
  EXPECT_EQ(sh(kScripts + "/check_mates.sh " + out), "violations=0 records=" + sh("samtools view -c " + far));
  EXPECT_EQ(sh("samtools view " + out + " | cut -f1,2,10,11 | sort | md5sum"),
            sh("samtools view " + far + " | cut -f1,2,10,11 | sort | md5sum"));
  // Reads were moved, unmapped mates following some of them.
  EXPECT_NE(sh("samtools view " + out + " | cut -f1-6 | sort | md5sum"), sh("samtools view " + far + " | cut -f1-6 | sort | md5sum"));
  const std::string unmappedPlaces = " | grep ZF:Z:unmapped | cut -f1,4 | sort | md5sum";
  EXPECT_NE(sh("samtools view " + out + unmappedPlaces), sh("samtools view " + far + unmappedPlaces));
}

// Pairs near the mate reach (ZF:Z:reach) whose leftmost read the run `out` moved, while its mate
// starts in a later shard of `size` bases than the read's input and output starts: the shard
// holding the mate realigns the read in its margin and must move it as the read's own shard does.
long movedWithMateInLaterShard(const std::string& far, const std::string& out, long size) {
  const std::string keys = " | awk '{ print $1 \"/\" int($2 / 64) % 4, $4, $6, $8 }' | LC_ALL=C sort > ";
  sh("samtools view " + far + " | awk '/ZF:Z:reach/ { n[$1] } { r[NR] = $0; k[NR] = $1 } END { for (i = 1; i <= NR; i++)"
     " if (k[i] in n) print r[i] }' | awk '$4 < $8'" + keys + out + ".in && samtools view " + out + keys + out + ".out");
  return std::stol(sh("LC_ALL=C join " + out + ".in " + out + ".out | awk -v size=" + std::to_string(size) +
                      " '($2 != $5 || $3 != $6) && int(($4 - 1) / size) > int(($5 - 1) / size) &&"
                      " int(($4 - 1) / size) > int(($2 - 1) / size)' | wc -l"));
}

TEST(RealignerRun, PairsNearTheMateReachComeOutAsOnOneThreadInRepeatedRuns) {
  // Pairs 3000 to 3900 bases apart, around the reach within which mates are joined, some of whose
  // first reads move: the shard holding the second read realigns the first in its margin, and
  // must move it as the shard holding it does, whichever shards the worker took before. Which
  // worker takes which shard changes from run to run, so every layout is run again and again, at
  // every thread count, against the run on one thread.
  testutil::TempDir dir;
  const std::string far = dir.file("far.bam");
  sh(kScripts + "/make_far_mates.sh " + kInput + " " + far);
  const std::string known = " -k " + kKnown;
  const std::string movedNearReach = " | grep ZF:Z:reach | awk '$9 != 0' | cut -f1-6 | sort | md5sum";
  for (const char* layout : {"4000/100", "4000/1000", "2000/100"}) {
    const std::string shards = std::string(" --shard_param ") + layout;
    realign(dir.path(), "-t 1" + shards, known, "base.bam", far);
    const std::string base = sh("samtools view " + dir.file("base.bam") + " | md5sum");
    EXPECT_NE(sh("samtools view " + dir.file("base.bam") + movedNearReach), sh("samtools view " + far + movedNearReach))
        << "pairs near the reach are joined and moved";
    EXPECT_GE(movedWithMateInLaterShard(far, dir.file("base.bam"), std::stol(layout)), 1)
        << layout << ": a leftmost read moves while its mate lies in a later shard";
    for (int threads : {2, 3, 4, 6, 8, 16, 2, 4}) {
      realign(dir.path(), "-t " + std::to_string(threads) + shards, known, "out.bam", far);
      EXPECT_EQ(sh("samtools view " + dir.file("out.bam") + " | md5sum"), base) << layout << " -t " << threads;
    }
  }
}

TEST(RealignerRun, DebugLinesShowTargetsAndDecisions) {
  testutil::TempDir dir;
  auto r = testutil::run("cd " + dir.path() + " && dbglevel=10 " + kDriver + " -r " + kRef + " -i " + kInput +
                         " --interval chr1:1-20000 --algo Realigner dbg.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("locus:chr1:"), std::string::npos);
  EXPECT_NE(r.err.find("Event: start="), std::string::npos);
  EXPECT_NE(r.err.find("realign improve:"), std::string::npos);
  EXPECT_EQ(r.err.find("emit "), std::string::npos) << "bit 1 is not set";
}

TEST(RealignerRun, DebugRunOnIntervalsWritesOnlyTheReadsStartingInThem) {
  testutil::TempDir dir;
  auto r = testutil::run("cd " + dir.path() + " && dbglevel=1 " + kDriver + " -r " + kRef + " -i " + kInput +
                         " --interval chr1:29110-29400,chr1:30001-31000,chr2:1001-2000 --algo Realigner dbg.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  // A read starting at 29126 would move to 29108, out of the first interval: it stays.
  const std::string starts = " | awk '($3 == \"chr1\" && (($4 >= 29110 && $4 <= 29400) || ($4 >= 30001 && $4 <= 31000))) ||"
                             " ($3 == \"chr2\" && $4 >= 1001 && $4 <= 2000)'"
                             " | cut -f1,2,3 | sort | md5sum";
  EXPECT_EQ(sh("samtools view " + dir.file("dbg.bam") + " | cut -f1,2,3 | sort | md5sum"),
            sh("samtools view " + kInput + starts));
}

TEST(RealignerRun, BadInputStopsWithItsMessage) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=100>\\n#CHROM\\tPOS\\tID\\tREF\\t"
     "ALT\\tQUAL\\tFILTER\\tINFO\\nchr1\\t5\\t.\\tAC\\tA\\t.\\t.\\t.\\n' | bgzip > bad.vcf.gz && tabix -p vcf bad.vcf.gz"
     " && printf 'chrZ\\t10\\t100\\n' > other.bed");
  const std::string in = " -i " + kInput, ref = " -r " + kRef;
  struct Case {
    std::string args;
    const char* message;
    const char* environment = "";
  } cases[] = {
      {ref + in + " --interval chr1:1-1000 --algo Realigner out.bam", "Realigner: interval is not supported"},
      {ref + in + " --algo Realigner -k bad.vcf.gz out.bam", "Realigner: Contigs in vcf bad.vcf.gz are not compatible with reference"},
      {in + " --algo Realigner out.bam", "Realigner: missing reference"},
      {ref + " --algo Realigner out.bam", "Realigner: missing bam input"},
      {" --algo Realigner out.bam", "Realigner: missing reference and bam input"},
      {ref + in + " --algo Realigner", "Realigner: missing output file"},
      {ref + in + " --algo Realigner out.bam more.bam", "Realigner: extra argument after output"},
      {ref + in + " --algo Realigner --interval_list none.bed out.bam", "Realigner: Failed to load interval list none.bed"},
      {ref + in + " --algo Realigner --interval_list other.bed out.bam",
       "Realigner: the contig lists in target list and reference file are not matched"},
      {ref + in + " --algo Realigner --bogus 1 out.bam", "Realigner: unknown option"},
      {ref + in + " --algo Realigner --chunk_size 1e4 out.bam", "Realigner: invalid chunk_size 1e4"},
      {ref + in + " --algo Realigner --chunk_size -1 out.bam", "Realigner: invalid chunk_size -1"},
      {ref + in + " --algo Realigner --bam_compression abc out.bam", "Realigner: invalid bam_compression abc"},
      // The debug mask from the environment is a number too; garbage does not let intervals in.
      {ref + in + " --interval chr1:1-1000 --algo Realigner out.bam", "Realigner: invalid dbglevel x1", "dbglevel=x1 "},
      {ref + in + " --algo Realigner out.bam", "Realigner: invalid dbglevel ", "dbglevel= "},
  };
  for (const Case& c : cases) {
    auto r = testutil::run("cd " + dir.path() + " && " + c.environment + kDriver + c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(testutil::run("ls " + dir.file("out.bam")).status, 2) << c.args;
  }
  // A known-sites file cut short has lost its end-of-file block: refused before the traversal.
  sh("cd " + dir.path() + " && (zcat " + kKnown + " | grep '^#'; seq 1 20000 | awk '{printf \"chr1\\t%d\\t.\\tAC\\tA\\t.\\t.\\t.\\n\", 2 * $1 + 1}')"
     " | bgzip > full.vcf.gz && tabix -p vcf full.vcf.gz && head -c 30000 full.vcf.gz > cut.vcf.gz && cp full.vcf.gz.tbi cut.vcf.gz.tbi");
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + ref + in + " --algo Realigner -k cut.vcf.gz out.bam");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cut.vcf.gz is incomplete: it has no BGZF end-of-file block"), std::string::npos) << r.err;
  EXPECT_EQ(testutil::run("ls " + dir.file("out.bam")).status, 2);
  // With its end-of-file block put back, the index still lists what was cut off: refused at
  // set-up as well.
  sh("cd " + dir.path() + " && (cat cut.vcf.gz; tail -c 28 full.vcf.gz) > cut_end.vcf.gz && cp full.vcf.gz.tbi cut_end.vcf.gz.tbi");
  r = testutil::run("cd " + dir.path() + " && " + kDriver + ref + in + " --algo Realigner -k cut_end.vcf.gz out.bam");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Index file cut_end.vcf.gz.tbi does not cover data file cut_end.vcf.gz: it lists data at offset "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testutil::run("ls " + dir.file("out.bam")).status, 2);
}

}  // namespace
