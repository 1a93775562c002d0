// The variant caller base through the real driver: a test caller (driver_testalgos) writes the
// sites and reference stretches of a generated table as VCF and gVCF, judged by bcftools and
// tabix; the records are the same whatever the threads, shards and partial-file merges; bad
// inputs end in errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// A separate driver binary that contains TestCaller, the caller that reads its sites from a table.
const std::string kDriver = KORV_TESTALGO_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";

const auto sh = &testutil::check;

// The contig name runs up to the first blank, so ">chr1 x" gives "chr1"; without a blank the rest
// of the line is taken. Sequence lines are joined, so base p of a contig, counted from 1, is at
// index p - 1. The map sorts by name, which sets the order of contigs in the table.
std::map<std::string, std::string> readFasta(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '>') {
      name = line.substr(1, line.find_first_of(" \t") - 1);
    } else {
      out[name] += line;
    }
  }
  return out;
}

// Reference stretches of varied GQ with sites between them: strong calls, weak calls that
// give no record, a deletion, a haploid site and a multi-allelic site with a dropped ALT.
std::string makeTable(const std::map<std::string, std::string>& ref, const std::string& path) {
  // A fixed seed makes the table repeatable. All draws come from one stream, so adding or removing
  // a draw changes everything after it, including which kinds of site occur.
  std::mt19937 rng(20161103);
  // Steps in log10 likelihood from the reference genotype to the next one. The PL is ten times the
  // step: 0.3 gives 3, 8.5 gives 85, and 12 gives 120, for which the GQ is held at 99.
  const double gq[] = {0, 0.3, 0.5, 1.5, 4.5, 6.5, 8.5, 12};
  std::ostringstream t;
  for (const auto& kv : ref) {
    const std::string& seq = kv.second;
    uint32_t len = static_cast<uint32_t>(seq.size());
    // Stretches cover the contig without gap or overlap, each beginning one base after the last.
    // The tiling check on the gVCF rests on this.
    for (uint32_t p = 1; p <= len;) {
      // About one stretch in four may be up to 3000 bases long and the others up to 120, so that
      // blocks of very different lengths meet the shard edges.
      uint32_t n = 1 + rng() % (rng() % 4 == 0 ? 3000 : 120);
      // Cut at the contig end: with a length of 16569, p = 16500 and n = 120, the end is 16569 and
      // not 16619.
      uint32_t e = std::min(len, p + n - 1);
      double g = gq[rng() % 8];
      // The row holds contig, first and last base, a depth of 5 to 44, ploidy 2 and the
      // likelihoods of the three diploid genotypes.
      t << "ref " << kv.first << ' ' << p << ' ' << e << ' ' << 5 + rng() % 40 << " 2 0," << -g << ',' << -2 * g
        << "\n";
      p = e + 1;
    }
    // Sites are 700 to 2699 bases apart and lie on top of the stretches already written. Stopping
    // ten bases before the end leaves room for the three-base REF of the deletion.
    for (uint32_t p = 500; p + 10 < len; p += 700 + rng() % 2000) {
      char b = seq[p - 1];
      std::string alt = b == 'A' ? "C" : "A";
      switch (rng() % 4) {
        case 0:
          // The heterozygous genotype is best by 9, so the PLs are 90,0,90 and the site is a
          // strong call.
          t << "call " << kv.first << ' ' << p << ' ' << b << ' ' << alt << " snp 2:-9,0,-9\n";
          break;
        case 1:
          // The reference genotype is best, so this site gives no variant record.
          t << "call " << kv.first << ' ' << p << ' ' << b << ' ' << alt << " snp 2:0,-0.5,-3\n";
          break;
        case 2:
          // Three reference bases become the first of them, a deletion of two bases, with the
          // homozygous variant genotype best.
          t << "call " << kv.first << ' ' << p << ' ' << seq.substr(p - 1, 3) << ' ' << b << " indel 2:-12,-11,0\n";
          break;
        default:
          // Ten values are the diploid genotypes of four alleles, in the order 00, 01, 11, 02, 12,
          // 22, 03, 13, 23, 33. Dropping the allele "-" removes those with a 2 and leaves
          // -3,0,-3,-1,-1,-2, so the PLs are 30,0,30,10,10,20. The next best value is 10, which is
          // the GQ.
          t << "emit " << kv.first << ' ' << p << ' ' << b << ' ' << alt << ",-,T 55 2:-3,0,-3,-9,-9,-9,-1,-1,-9,-2\n";
      }
    }
  }
  // The temporary stream closes with this statement, so the table is complete when the caller
  // reads it.
  std::ofstream(path) << t.str();
  return path;
}

// Reference, table and output directory are shared by the tests, so output names must differ
// between tests unless a file may be overwritten.
class VariantCaller : public testing::Test {
 protected:
  // The table is built from the loaded reference, so the FASTA must be read first.
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    reference = readFasta(kRef);
    table = makeTable(reference, dir->file("table.txt"));
  }
  static void TearDownTestSuite() { delete dir; }

  static testutil::RunResult call(const std::string& driverOpts, const std::string& algoOpts) {
    // The reference is left to driverOpts, and the output path must end algoOpts.
    return testutil::run(kDriver + " " + driverOpts + " --algo TestCaller --table " + table +
                         " --sample S1 --no_annotations " + algoOpts);
  }
  static std::string gvcf(const std::string& name, const std::string& driverOpts) {
    std::string out = dir->file(name);
    auto r = call("-r " + kRef + " " + driverOpts, "--emit_mode gvcf " + out);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // Leaves out the header, which holds the command line and a date and so differs between runs
  // whose records are equal.
  static std::string records(const std::string& path) { return sh("bcftools view -H " + path); }

  static testutil::TempDir* dir;
  static std::map<std::string, std::string> reference;
  static std::string table;
};

testutil::TempDir* VariantCaller::dir;
std::map<std::string, std::string> VariantCaller::reference;
std::string VariantCaller::table;

TEST_F(VariantCaller, WritesVcfAndGvcfThatBcftoolsReadsWithTheirHeaders) {
  std::string g = gvcf("h.g.vcf.gz", "-t 2");
  std::string v = dir->file("h.vcf.gz");
  // The emit threshold lies below the call threshold, which is what brings the LowQual filter into
  // this header. The gVCF run sets neither.
  auto r = call("-r " + kRef + " -t 2", "--call_conf 30 --emit_conf 10 " + v);
  ASSERT_EQ(r.status, 0) << r.err;

  for (const std::string& f : {g, v}) {
    auto view = testutil::run("bcftools view " + f + " > /dev/null");
    EXPECT_EQ(view.status, 0);
    // bcftools can warn about a header or record and still succeed, so its error output must be
    // empty as well.
    EXPECT_EQ(view.err, "") << f;
  }
  std::string gh = sh("bcftools view -h " + g);
  std::string vh = sh("bcftools view -h " + v);
  for (const std::string& h : {gh, vh}) {
    EXPECT_NE(h.find("##contig=<ID=chr1,length=60000,assembly=unknown>"), std::string::npos);
    EXPECT_NE(h.find("##contig=<ID=chrM,length=16569,assembly=unknown>"), std::string::npos);
    EXPECT_NE(h.find("##reference=file://" + kRef + "\n"), std::string::npos);
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) {
      EXPECT_NE(h.find(std::string("##FORMAT=<ID=") + id + ","), std::string::npos) << id;
    }
    // The match ends at the opening quote of the date, as the date itself changes from run to run.
    EXPECT_NE(h.find("##KorvalinCommandLine.TestCaller=<ID=TestCaller,Version=\"korvalin-genomics-201611.03\",Date=\""),
              std::string::npos);
    // The newline straight after S1 shows that there is a single sample column.
    EXPECT_NE(h.find("\tFORMAT\tS1\n"), std::string::npos);
  }
  // LowQual only when calls are held to more than emits (or every site is emitted).
  EXPECT_EQ(gh.find("ID=LowQual"), std::string::npos);
  EXPECT_NE(vh.find("##FILTER=<ID=LowQual,Description=\"Low quality\">"), std::string::npos);
  EXPECT_NE(gh.find("##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">"),
            std::string::npos);
  EXPECT_NE(gh.find("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">"),
            std::string::npos);
  EXPECT_EQ(vh.find("NON_REF"), std::string::npos);
  EXPECT_EQ(sh("bcftools view -h " + g + " | grep -c '^##GVCFBlock'"), "65\n");
  EXPECT_NE(gh.find("##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)\n"), std::string::npos);
  EXPECT_NE(gh.find("##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)\n"), std::string::npos);

  // The record cases of the table: a dropped ALT between kept ones, a weak call left out.
  std::string body = records(v);
  // The record from the "emit" rows at reference A, where the first ALT is C. QUAL 55 comes from
  // the table, and the "-" between C and T is gone along with its genotypes.
  EXPECT_NE(body.find("\tC,T\t55\t.\t.\tGT:GQ:PL\t0/1:10:30,0,30,10,10,20\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("\t0/0"), std::string::npos);

  // Records and blocks tile every base of every contig exactly once.
  std::string tiling = sh("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + g +
                          " | awk -F'\\t' '$1 != c { if (c != \"\") print c, e; c = $1; e = 0 }"
                          " $2 != e + 1 { print \"gap\", $1, $2, e } { e = $3 } END { print c, e }'");
  // awk keeps the contig in c and the last covered base in e. A record that does not start at e +
  // 1, be it after a gap or in an overlap, prints a "gap" line, and each contig ends with its name
  // and last base. END covers the whole REF, so the block after a three-base deletion at p must
  // start at p + 3.
  EXPECT_EQ(tiling, "chr1 60000\nchr2 40000\nchrM 16569\n");

  // Our index answers region queries as one made by tabix does.
  std::string copy = dir->file("copy.g.vcf.gz");
  sh("cp " + g + " " + copy + " && tabix -f -p vcf " + copy);
  // The regions take in a whole contig, single bases and both contig ends, where an index is most
  // easily off by one.
  for (const char* region : {"chr1", "chr1:1000-1000", "chr1:2950-3100", "chr2:39000-40000", "chrM:1-5",
                             "chr2:1-1", "chr1:59999-60000"}) {
    EXPECT_EQ(sh("tabix " + g + " " + region), sh("tabix " + copy + " " + region)) << region;
  }
}

TEST_F(VariantCaller, GvcfRecordsDoNotDependOnThreadsShardsOrPartialMerges) {
  // The single-threaded run is the standard for the other thread counts, the small shards and the
  // merge.
  std::string one = records(gvcf("t1.g.vcf.gz", "-t 1"));
  EXPECT_EQ(records(gvcf("t8.g.vcf.gz", "-t 8")), one);
  EXPECT_EQ(records(gvcf("small.g.vcf.gz", "-t 8 --shard_param 1500/100")), one);

  std::string a = gvcf("a.g.vcf.gz", "-t 3 --shard_param 7000/1000 --shard chr1:1-23456");
  std::string b = gvcf("b.g.vcf.gz", "-t 3 --shard_param 7000/1000 --shard chr1:23457-60000 --shard chr2:1-20001");
  std::string c = gvcf("c.g.vcf.gz", "-t 3 --shard chr2:20002-40000 --shard chrM");
  // The three parts meet without gap or overlap, at chr1:23456 and chr2:20001. A partial output
  // carries #FGQB boundary lines for the merge to use; a finished file has none, which is checked
  // further down.
  EXPECT_NE(sh("zcat " + a).find("\n#FGQB\t"), std::string::npos);
  std::string merged = dir->file("merged.g.vcf.gz");
  auto r = testutil::run(kDriver + " --algo TestCaller --merge " + merged + " " + a + " " + b + " " + c);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records(merged), one);
  // grep -c exits with 1 when it counts nothing, so "|| true" keeps the wanted result of 0 from
  // failing the command.
  EXPECT_EQ(sh("zcat " + merged + " | grep -c FGQB || true"), "0\n");
  // The region spans the join between the first two parts, so the merged file's index must find
  // records from both.
  EXPECT_EQ(sh("tabix " + merged + " chr1:23000-24000"), sh("tabix " + dir->file("t1.g.vcf.gz") + " chr1:23000-24000"));

  // A block that runs across the edge of two partial outputs, where it is the second output's
  // whole first contig section, is still one block.
  std::string t = dir->file("long.txt");
  // One stretch covers each of chr1 and chr2, with a call at chr1:3000, and chrM has no rows. The
  // cut at chr1:30000 falls inside the block that follows the call.
  std::ofstream(t) << "ref chr1 1 60000 20 2 0,-3,-6\ncall chr1 3000 A C snp 2:-9,0,-9\nref chr2 1 40000 30 2 0,-2,-5\n";
  // A runner of its own is needed because call() is tied to the shared table.
  auto run = [&](const std::string& out, const std::string& opts) {
    auto r = testutil::run(kDriver + " -r " + kRef + " -t 2 " + opts + " --algo TestCaller --table " + t +
                           " --sample S1 --no_annotations --emit_mode gvcf " + dir->file(out));
    EXPECT_EQ(r.status, 0) << r.err;
    return dir->file(out);
  };
  std::string whole = run("long.g.vcf.gz", "");
  std::string p1 = run("long1.g.vcf.gz", "--shard chr1:1-30000");
  std::string p2 = run("long2.g.vcf.gz", "--shard chr1:30001-60000 --shard chr2,chrM");
  r = testutil::run(kDriver + " --algo TestCaller --merge " + dir->file("longm.g.vcf.gz") + " " + p1 + " " + p2);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records(dir->file("longm.g.vcf.gz")), records(whole));
  // The four are chr1:1-2999, the call at 3000, chr1:3001-60000 and chr2:1-40000. A block left
  // split at the edge would make five.
  EXPECT_EQ(sh("bcftools view -H " + whole + " | wc -l"), "4\n");
}

TEST_F(VariantCaller, RecordsShowGenotypesBlocksAndDbsnpIds) {
  const std::string& m = reference.at("chrM");
  // Positions count from 1, as in VCF, and string indexes from 0.
  auto base = [&](int pos) { return std::string(1, m[pos - 1]); };
  auto other = [&](int pos) { return std::string(1, m[pos - 1] == 'A' ? 'C' : 'A'); };
  std::string t = dir->file("cases.txt");
  // Each row shows one rule: equal likelihoods over two bases, a low GQ, a GQ above the cap, a
  // haploid site, a multi-allelic site with equal likelihoods, and two calls with blocks around
  // them.
  std::ofstream(t) << "ref chrM 1 2 10 2 0,0,0\n"
                   << "ref chrM 3 3 11 2 0,-0.5,-1\n"
                   << "ref chrM 4 4 12 2 0,-12,-24\n"
                   << "emit chrM 5 " << base(5) << " C 50 1:0,-3\n"
                   << "emit chrM 6 " << base(6) << " C,G 50 2:0,0,0,0,0,0\n"
                   << "call chrM 7 " << base(7) << ' ' << other(7) << " snp 2:-9,0,-9\n"
                   << "ref chrM 8 8 13 2 0,-2,-4\n"
                   << "call chrM 9 " << base(9) << ' ' << other(9) << " snp 2:-9,0,-9\n"
                   << "ref chrM 10 20 14 2 0,-2,-4\n";
  // Three known sites test when an ID is given. rs4 falls in a reference block, rs7 lists the
  // called ALT second, and rs9 has a longer ALT that merely ends in the called base. Just the call
  // at 7 gets its ID and the DB flag.
  std::string dbsnp = dir->file("known.vcf.gz");
  sh("printf '##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
     "chrM\\t4\\trs4\\t" + base(4) + "\\t" + other(4) + "\\t.\\t.\\t.\\n"
     "chrM\\t7\\trs7\\t" + base(7) + "\\tG," + other(7) + "\\t.\\t.\\t.\\n"
     "chrM\\t9\\trs9\\t" + base(9) + "\\tT" + other(9) + "\\t.\\t.\\t.\\n' | bgzip > " + dbsnp + " && tabix -p vcf " + dbsnp);
  std::string out = dir->file("cases.g.vcf.gz");
  auto r = testutil::run(kDriver + " -r " + kRef + " --interval chrM:1-20 --algo TestCaller --table " + t +
                         " --sample S1 --no_annotations --emit_mode gvcf --dbsnp " + dbsnp + " " + out);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = "\t<NON_REF>\t.\tEND=";
  // PLs are the likelihoods times -10, so 0,-12,-24 at position 4 gives 0,120,240 with GQ cut to
  // 99. Equal likelihoods leave the site at 6 as ./. without GQ and PL, while the block at 1 is
  // still 0/0 with GQ 0. The haploid site has one allele and two PLs.
  std::string expected =
      "chrM\t1\t.\t" + base(1) + block + "2\tGT:DP:GQ:MIN_DP:PL\t0/0:10:0:10:0,0,0\n" +
      "chrM\t3\t.\t" + base(3) + block + "3\tGT:DP:GQ:MIN_DP:PL\t0/0:11:5:11:0,5,10\n" +
      "chrM\t4\t.\t" + base(4) + block + "4\tGT:DP:GQ:MIN_DP:PL\t0/0:12:99:12:0,120,240\n" +
      "chrM\t5\t.\t" + base(5) + "\tC\t.\t.\tGT:GQ:PL\t0:30:0,30\n" +
      "chrM\t6\t.\t" + base(6) + "\tC,G\t.\t.\tGT\t./.\n" +
      "chrM\t7\trs7\t" + base(7) + "\t" + other(7) + "\t.\tDB\tGT:GQ:PL\t0/1:90:90,0,90\n" +
      "chrM\t8\t.\t" + base(8) + block + "8\tGT:DP:GQ:MIN_DP:PL\t0/0:13:20:13:0,20,40\n" +
      "chrM\t9\t.\t" + base(9) + "\t" + other(9) + "\t.\t.\tGT:GQ:PL\t0/1:90:90,0,90\n" +
      "chrM\t10\t.\t" + base(10) + block + "20\tGT:DP:GQ:MIN_DP:PL\t0/0:14:20:14:0,20,40\n";
  // Column 6, QUAL, is cut out, so the expected text says nothing about it.
  EXPECT_EQ(sh("bcftools view -H " + out + " | cut -f1-5,7-10"), expected);
}

TEST_F(VariantCaller, BadInputsEndInErrors) {
  // A dbSNP file whose chr1 is shorter than the reference's.
  std::string dbsnp = dir->file("dbsnp.vcf.gz");
  sh("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=50000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
     "chr1\\t5\\trs1\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + dbsnp + " && tabix -p vcf " + dbsnp);
  // A partial file whose boundary line is broken (a digit made a letter, so that its index still
  // holds), sealed again so that the join reads it.
  std::string part = gvcf("p.g.vcf", "-t 2 --interval chrM --shard chrM");
  std::string broken = dir->file("broken.g.vcf");
  // The pattern turns the last digit of the first number into x, as in 16569 to 1656x. The length
  // stays the same, so the offsets in the copied index still fit.
  sh("sed 's/^#FGQB\\t\\([0-9]*\\)[0-9]\\t/#FGQB\\t\\1x\\t/' " + part + " > " + broken + " && cp " + part + ".idx " +
     broken + ".idx");
  const std::string resealed = testutil::resealed(testutil::readFile(broken));
  // Opening truncates the file, so its content had to be read and resealed in the statement
  // before.
  std::ofstream(broken, std::ios::binary | std::ios::trunc) << resealed;
  // A shard part that cannot be written: its output (and so its staged parts) on a full disk.
  testutil::SmallDisk disk("64k");
  // dd has no count and writes until the disk is full, so it is expected to fail and its result is
  // dropped. Without the mount check it would fill the real file system.
  if (disk.mounted) (void)testutil::run("dd if=/dev/zero of=" + disk.dir.file("filler") + " bs=4k 2>/dev/null");
  std::string full = disk.dir.file("full.vcf");
  std::string onePL = dir->file("onepl.txt");
  // Ploidy 0 with one likelihood gives a reference stretch with a single PL value, which a block
  // cannot be made from.
  std::ofstream(onePL) << "ref chr1 1 100 10 0 0\n";

  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      {kDriver + " -r " + kRef + " --algo TestCaller --sample A --sample B --emit_mode gvcf " + dir->file("x.g.vcf.gz"),
       "TestCaller: Only a single sample is allowed in GVCF emit mode"},
      {kDriver + " -r " + kRef + " --algo TestCaller --sample A --dbsnp " + dbsnp + " " + dir->file("x.vcf.gz"),
       "TestCaller: contigs in vcf " + dbsnp + " are not compatible with the reference"},
      {kDriver + " --algo TestCaller --merge " + dir->file("m.g.vcf") + " " + broken,
       "TestCaller: invalid FGQB line format in file " + broken},
      {kDriver + " -r " + kRef + " -t 1 --algo TestCaller --table " + table + " --sample A --no_annotations " + full,
       "TestCaller: failed to write to temp file"},
      {kDriver + " -r " + kRef + " -t 1 --interval chr1:1-5000 --algo TestCaller --table " + onePL +
           " --sample A --emit_mode gvcf --no_annotations " + dir->file("y.g.vcf.gz"),
       "fewer than two PL values"},
  };
  for (const Case& c : cases) {
    if (!disk.mounted && c.command.find(full) != std::string::npos) continue;  // needs root to mount
    auto r = testutil::run(c.command);
    // Any nonzero status will do here; the message tells whether the run failed for the intended
    // reason.
    EXPECT_NE(r.status, 0) << c.command;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
  }
}

}  // namespace
