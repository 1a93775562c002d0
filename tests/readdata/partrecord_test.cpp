// The part record: its text round-trips whatever the contig names, options are compared as the
// algorithm reads them and inputs by what they hold, and the one join policy takes only the
// pieces of one run, naming the part and the cause otherwise.
#include "readdata/partrecord.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/optionparser.h"
#include "base/runoutputs.h"
#include "readdata/fastareader.h"
#include "readdata/intervallist.h"
#include "testutil.h"

namespace {

// Shard strings and expected messages throughout the tests depend on these lengths. For example
// "chrA:401-" is expected to end at 1000 and "chrA:1-1001" to be refused, so changing a length
// means changing those texts too.
const std::vector<Contig> kContigs = {{"chrA", 0, 1000}, {"chrB", 0, 500}, {"chrC", 0, 300}};
// One digest per contig, in the order of kContigs, with a different letter for each. A test can
// then replace a single digest, as OneJoinPolicyForEveryKindOfPart does for chrB, and expect the
// message to name that contig.
const std::vector<std::string> kMd5s = {std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')};

// The parser takes a mutable char buffer, so it is given a copy and the caller's text stays intact
// for the failure message. EXPECT is used because ASSERT cannot be used in a function that returns
// a value. Merging joins overlapping pieces: "chrA:401-,chrA:300-500" becomes one stretch from 300
// to the end.
IntervalMap mapOf(const std::string& text) {
  IntervalMap map;
  std::string copy = text;
  EXPECT_TRUE(parseIntervalMap(copy.data(), map)) << text;
  mergeIntervalMap(map);
  return map;
}

// Looks for the key between ";" and "=", so a field name inside a longer one does not match, and
// the leading v field, which has no ";" before it, cannot be fetched this way. "(none)" keeps a
// field that is missing apart from one that is present but empty, which is a valid value for
// regions.
std::string field(const std::string& text, const std::string& key) {
  const size_t at = text.find(";" + key + "=");
  if (at == std::string::npos) return "(none)";
  const size_t from = at + key.size() + 2;
  // For the last field find returns npos, and npos - from is still far larger than what is left,
  // so substr stops at the end of the text. No special case is needed.
  return text.substr(from, text.find(';', from) - from);
}

// Builds a part over kContigs with one fixed input and algorithm, so two results differ just in
// shards, scope and the unmapped flag. A null interval map stands for a run without --interval.
// The algorithm is assigned afterwards because make does not take it, and a record with an empty
// one would not parse back.
partrecord::Record part(const char* shards, const IntervalMap* intervals = nullptr, bool unmapped = false) {
  partrecord::Record r = partrecord::make(kContigs, kMd5s, intervals, mapOf(shards), unmapped, {"in.bam@100:" + std::string(32, '1')});
  r.algorithm = "Dedup";
  return r;
}

TEST(PartRecord, TextRoundTripsAnyContigNameAndValue) {
  // The names contain characters that the record's own text uses as separators: comma, colon,
  // semicolon, equals sign, asterisk and percent. A name written without escaping would split a
  // field or a list item and come back as something else.
  const std::vector<Contig> contigs = {{"c,1", 0, 100}, {"HLA-A*01:01", 0, 50}, {"x:1-5", 0, 9}, {"a;b=c%d<e>", 0, 20},
                                       {"chrM", 0, 30}};
  // The map is filled by hand because mapOf splits its text at commas, and "c,1" would be read as
  // two regions.
  IntervalMap shards;
  shards["c,1"].push_back(Interval{"c,1", 0, 30});
  shards["chrM"].push_back(Interval{"chrM", 0, 30});
  // Five contigs are given with a single digest. The record must still list all five contigs,
  // which the size check on back.reference below confirms.
  partrecord::Record r = partrecord::make(contigs, {std::string(32, 'f')}, nullptr, shards, true,
                                          {"my%20file.bam@10:" + std::string(32, '0')});
  r.algorithm = "Haplotyper";
  // The values carry a comma, a semicolon and an equals sign, and the last one is empty. These are
  // the cases in which an option list could be cut in the wrong place or lose an entry on the way
  // back.
  r.options = {{"annotation", "DP,MQ"}, {"given", "x;y=z.vcf@5:" + std::string(32, '9'), true}, {"trim_soft_clip", ""}};
  const std::string text = partrecord::format(r);
  // Shows two conversions at once: the comma in the name is written as %2C, and the zero-based
  // half-open interval 0 to 30 becomes the one-based inclusive 1-30.
  EXPECT_EQ(field(text, "regions"), "c%2C1:1-30,chrM:1-30");
  // The text must end in "body=" and the placeholder. Of the 29 characters, 5 are "body=", so the
  // placeholder has to be 24 long, and a change of its length must be followed here.
  EXPECT_EQ(text.substr(text.size() - 29), std::string("body=") + partseal::kBodyPlaceholder);
  for (partrecord::Carrier carrier : {partrecord::Carrier::kVcf, partrecord::Carrier::kSam, partrecord::Carrier::kTable}) {
    const std::string line = partrecord::line(carrier, r);
    // A record has to stay on one line in each of the three carriers. A line break from a contig
    // name or a value would end the header line early and leave the rest as a stray line.
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    partrecord::Record back;
    std::string cause;
    ASSERT_TRUE(partrecord::parseLine(carrier, line, &back, &cause)) << cause << ": " << line;
    // Formatting the parsed record again compares the two records in one step, whatever fields the
    // text holds. The checks after it look at unescaped values directly, since a fault shared by
    // format and parse could cancel out here.
    EXPECT_EQ(partrecord::format(back), text);
    ASSERT_EQ(back.reference.size(), contigs.size());
    for (size_t k = 0; k < contigs.size(); ++k) EXPECT_EQ(back.reference[k].name, contigs[k].name);
    EXPECT_EQ(back.options[0].value, "DP,MQ");
  }
  // The earlier SAM line spells its key driver-part with a hyphen, where the current record uses
  // driver_part. It must be recognised as an old line and not be taken for a current record.
  EXPECT_FALSE(partrecord::isLine(partrecord::Carrier::kSam, "@CO\tdriver-part: split=ab; scope=reference; regions="));
  EXPECT_TRUE(partrecord::isOldLine(partrecord::Carrier::kSam, "@CO\tdriver-part: split=ab; scope=reference; regions="));
  EXPECT_TRUE(partrecord::isOldLine(partrecord::Carrier::kVcf, "##shard=chr1:1-5"));
  EXPECT_TRUE(partrecord::isOldLine(partrecord::Carrier::kTable, "#SHARD chr1:1-5"));
  // Records of the first version seal less and identify otherwise, and parts of every version
  // before this build's were made by other rules: an older build's too, named by its version.
  const std::string current = "v=" + std::to_string(partrecord::kRecordVersion) + ";";
  for (partrecord::Carrier carrier : {partrecord::Carrier::kVcf, partrecord::Carrier::kSam, partrecord::Carrier::kTable}) {
    const std::string line = partrecord::line(carrier, r);
    // Finds the version field, such as "v=N;" for version N, so that the lines below can swap the
    // number alone. The rest of the line stays a well-formed current record, and the verdict can
    // therefore come only from the version.
    const size_t v = line.find(current);
    ASSERT_NE(v, std::string::npos) << line;
    EXPECT_FALSE(partrecord::isOldLine(carrier, line)) << line;
    // Walks from 1 up to the version before the current one, so raising kRecordVersion adds the
    // previous version to the test without an edit here.
    for (int older = 1; older < partrecord::kRecordVersion; ++older) {
      const std::string old = line.substr(0, v) + "v=" + std::to_string(older) + ";" + line.substr(v + current.size());
      EXPECT_TRUE(partrecord::isOldLine(carrier, old)) << old;
      EXPECT_NE(partrecord::oldLineCause(carrier, old)
                    .find("written by an older build (part record version " + std::to_string(older) +
                          ", where this build writes version " + std::to_string(partrecord::kRecordVersion) + ")"),
                std::string::npos);
      EXPECT_NE(partrecord::oldLineCause(carrier, old).find("make the part again"), std::string::npos);
    }
    // A version above the current one is not old: telling its owner to make the part again with
    // this build would be the wrong advice. The parser refuses such a record by its version, as
    // RefusesTextItWouldNotWrite checks.
    const std::string newer = line.substr(0, v) + "v=" + std::to_string(partrecord::kRecordVersion + 1) + ";" +
                              line.substr(v + current.size());
    EXPECT_FALSE(partrecord::isOldLine(carrier, newer)) << newer;
  }
}

// What tells two input files apart in a record: their whole content up to 1 MiB, beyond that
// their size and first and last 64 KiB; on this machine, a name is the same file as another by
// device and inode.
TEST(PartRecord, InputsAreKnownByContentAndFilesByInode) {
  testutil::TempDir dir;
  // Writes a repeating byte pattern that depends only on the position, so two files of one size
  // are identical except for the byte at flipAt. Passing the size itself as flipAt changes
  // nothing, which is how the unmodified files are made.
  auto write = [&](const std::string& name, size_t size, size_t flipAt) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
    if (flipAt < size) bytes[flipAt] ^= 0x01;
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the path is returned and the file is read by others.
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  };
  // The large size is over the 1 MiB limit and the small one under it. The small size is also more
  // than twice 64 KiB: its middle byte, 100000, lies between the first 65536 bytes and the last
  // 65536, which begin at 134464. Only a read of the whole file can notice that change.
  const size_t big = 3u << 20, small = 200000;
  const std::string a = write("a", big, big), bigMiddle = write("b", big, big / 2), bigTail = write("c", big, big - 100),
                    bigHead = write("d", big, 100), longer = write("e", big + 1, big + 1), s = write("f", small, small),
                    smallMiddle = write("g", small, small / 2);
  // Drops the base name before "@" and keeps the size and digest, so files of different names can
  // be compared by content alone.
  auto key = [](const std::string& path) {
    const std::string identity = partrecord::identityOf(path);
    return identity.substr(identity.find('@') + 1);
  };
  const struct {
    std::string x, y;
    bool same;
    const char* what;
  } cases[] = {
      {a, dir.file("sub/../a"), true, "one file by two names"},
      {a, bigTail, false, "a large file changed in its last 64 KiB"},
      {a, bigHead, false, "a large file changed in its first 64 KiB"},
      {a, longer, false, "another size"},
      {s, smallMiddle, false, "a small file changed anywhere"},
      // Between its ends a large file is not read: the price of not reading whole BAMs.
      {a, bigMiddle, true, "a large file changed between its ends"},
  };
  // The directory has to exist before the loop, because "sub/../a" is resolved through it when the
  // file is opened. The table above holds just the path string, so creating the directory after it
  // is early enough.
  ASSERT_EQ(testutil::run("mkdir " + dir.file("sub")).status, 0);
  for (const auto& c : cases) EXPECT_EQ(key(c.x) == key(c.y), c.same) << c.what;
  // The identity starts with the base name, without the directory: the same input read from
  // another place must give the same record.
  EXPECT_EQ(partrecord::identityOf(a).substr(0, 2), "a@");

  // A hard link and a symlink are the file; a copy is another file of the same content.
  ASSERT_EQ(testutil::run("cd " + dir.path() + " && ln a hard && ln -s a soft && cp a copy").status, 0);
  EXPECT_TRUE(runoutputs::sameFile(a, dir.file("hard")));
  EXPECT_TRUE(runoutputs::sameFile(a, dir.file("soft")));
  EXPECT_TRUE(runoutputs::sameFile(dir.file("new"), dir.file("sub/../new"))) << "a file yet to be made, by its path";
  EXPECT_FALSE(runoutputs::sameFile(a, dir.file("copy")));
  EXPECT_EQ(key(a), key(dir.file("copy")));
}

TEST(PartRecord, RefusesTextItWouldNotWrite) {
  const std::string good = partrecord::format(part("chrA:1-400"));
  // The unchanged text has to parse first. If it did not, the refusals below would pass for a
  // reason that has nothing to do with the change each case makes. The lambda keeps the scratch
  // record and cause out of the test's scope.
  ASSERT_TRUE([&] {
    partrecord::Record r;
    std::string cause;
    return partrecord::parse(good, &r, &cause);
  }());
  // Replaces the value of one field and leaves the others as they were. When the field is the last
  // one there is no ";" after it, and the tail is then taken from the end of the text, which makes
  // it empty.
  auto replaced = [&](const std::string& key, const std::string& value) {
    const size_t at = good.find(";" + key + "=") + key.size() + 2;
    return good.substr(0, at) + value + good.substr(good.find(';', at) == std::string::npos ? good.size() : good.find(';', at));
  };
  // Each text has one fault, and the cause must name the field that holds it. Regions are
  // one-based and inclusive: 0-5 starts too low, 9-5 runs backwards, 1-1001 passes the 1000 bases
  // of chrA, and "*" has to come last. Cutting at the last ";" drops one of nine fields, hence "8
  // fields", and cutting the last character leaves the body placeholder one short.
  const struct {
    std::string text;
    std::string cause;
  } cases[] = {
      {"v=" + std::to_string(partrecord::kRecordVersion + 1) + good.substr(good.find(';')),
       "version " + std::to_string(partrecord::kRecordVersion + 1)},
      {good.substr(0, good.rfind(';')), "8 fields"},
      {replaced("algo", ""), "algorithm"},
      {replaced("regions", "chrZ:1-5"), "regions"},
      {replaced("regions", "chrA:0-5"), "regions"},
      {replaced("regions", "chrA:9-5"), "regions"},
      {replaced("regions", "chrA:1-1001"), "regions"},
      {replaced("regions", "*,chrA:1-5"), "regions"},
      {replaced("scope", "chrA:1-5,"), "scope"},
      {replaced("scope", "digest:12"), "scope"},
      {replaced("ref", "chrA:1000:" + std::string(32, 'a') + ",chrA:5:"), "twice"},
      {replaced("ref", "chrA:1000:xyz"), "reference"},
      {replaced("options", "a:b:c"), "options"},
      {replaced("options", "a b:c"), "options"},
      {good.substr(0, good.size() - 1), "body"},
  };
  for (const auto& c : cases) {
    partrecord::Record r;
    std::string cause;
    EXPECT_FALSE(partrecord::parse(c.text, &r, &cause)) << c.text;
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause << " | " << c.text;
  }
}

TEST(PartRecord, NamesThePartsRegionsWithinTheScopeOfItsRun) {
  // The scope is what the whole run covers, and regions are the part's share of it. With intervals
  // chrA:101-200,chrB and shards chrA:1-150,chrB:400-, the shares are 101-150 and 400-500. "*"
  // needs both the unmapped flag and NO_COOR in the shard, and a shard outside the intervals
  // yields an empty list, not an error.
  const struct {
    const char* intervals;  // null: no --interval
    const char* shards;
    bool unmapped;
    const char* scope;
    const char* regions;
  } cases[] = {
      {nullptr, "chrA:1-400", true, "reference,*", "chrA:1-400"},
      // Every --shard counts, merged, clipped to the contigs; NO_COOR last.
      {nullptr, "chrB,chrA:401-,NO_COOR,chrA:300-500", true, "reference,*", "chrA:300-1000,chrB:1-500,*"},
      {nullptr, "chrC,NO_COOR", false, "reference", "chrC:1-300"},
      {"chrA:101-200,chrB", "chrA:1-150,chrB:400-", true, "chrA:101-200,chrB:1-500", "chrA:101-150,chrB:400-500"},
      {"chrA:101-200,NO_COOR", "NO_COOR", true, "chrA:101-200,*", "*"},
      {"chrA:101-200", "chrC", true, "chrA:101-200", ""},
      // Intervals that cover every contig whole are still a scope of regions: only a run without
      // --interval reads the reads placed on a contig without a position.
      {"chrC,chrB,chrA:1-500,chrA:501-1000", "chrC", true, "chrA:1-1000,chrB:1-500,chrC:1-300", "chrC:1-300"},
  };
  for (const auto& c : cases) {
    // A map is needed even when the case has no intervals, so "chrA" is parsed as a filler. The
    // next line passes a null pointer in that case and the filler has no effect on the record.
    const IntervalMap intervals = mapOf(c.intervals ? c.intervals : "chrA");
    const std::string text = partrecord::format(part(c.shards, c.intervals ? &intervals : nullptr, c.unmapped));
    EXPECT_EQ(field(text, "scope"), c.scope) << c.shards;
    EXPECT_EQ(field(text, "regions"), c.regions) << c.shards;
  }
  // A long scope is kept as its digest.
  std::string many;
  // Makes 200 two-base pieces, 1-2, 6-7 and so on to 996-997. The gaps of three bases keep merging
  // from joining them, so with chrB the scope has 201 separate regions, all within the contigs'
  // lengths.
  for (int k = 0; k < 200; ++k) many += "chrA:" + std::to_string(k * 5 + 1) + "-" + std::to_string(k * 5 + 2) + ",";
  many += "chrB";
  const IntervalMap intervals = mapOf(many);
  partrecord::Record r = part("chrA", &intervals);
  // With these short contig names the record made in memory still holds the scope as a list of
  // regions. The digest kind is reached in OneJoinPolicyForEveryKindOfPart, with 500 regions on a
  // name of 201 characters.
  EXPECT_EQ(r.scopeKind, partrecord::Record::kRegions);
}

// The options of two command lines that the algorithm reads alike are one record.
TEST(PartRecord, OptionsAreTheirParsedValues) {
  // The type of an option decides which spellings are equal: 20, 20.0 and 2e1 are one real number,
  // 02 and 2 one integer, and GVCF and gvcf one choice. normal_sample has neither a type nor a
  // default, so 07 and 7 remain two values.
  static const OptionDesc kTable[] = {
      {"call_conf", 1, 0, "", "30", kOptReal, 0, 100},
      {"emit_mode", 1, 0, "", "variant", kOptChoice, 0, 0, "variant,gvcf"},
      {"min_tumor_lod", 1, 0, "", "6.3"},
      {"gq_bands", 1, 0, "", "1-60,60-99/10,99"},
      {"ploidy", 1, 0, "", nullptr, kOptInt, 1, 10},
      {"rmdup", 0, 0, ""},
      {"normal_sample", 1, 0, ""},
      {"tumor_sample", 1, 0, ""},
      {"score_info", 1, 0, ""},
      {"vcf", 1, 'v', ""},
      {"metrics", 1, 0, ""},
      {"filter", 1, 0, ""},
      {nullptr, 0, 0, nullptr},
  };
  testutil::TempDir dir;
  // File a and sub/a2 have the same content under different names, while b and c have contents of
  // their own. The cases use a2 to show that a file option is compared by what the file holds, and
  // c to show that a real difference is still reported.
  ASSERT_EQ(testutil::run("mkdir " + dir.file("sub") + " && printf one > " + dir.file("a") + " && printf two > " +
                          dir.file("b") + " && printf one > " + dir.file("sub/a2") + " && printf ONE > " + dir.file("c"))
                .status,
            0);
  const std::string a = dir.file("a"), b = dir.file("b");
  // The roles steer the comparison. The cases show --vcf files compared by content and in order,
  // --score_info files as a set whose order is free, and --metrics left out because it names an
  // output. The last list holds options that repeat and whose sequence counts, such as --filter.
  const partrecord::OptionRoles roles{{"vcf"}, {"score_info"}, {"metrics"}, {}, {}, {"vcf", "filter"}};
  // Turns a command line into a record that differs from others only in its options. The words are
  // taken by value because getopt needs writable strings, and argv points into them, so the vector
  // must not grow once argv has been built.
  auto options = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "Algo");
    words.push_back("out.vcf");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    // The null ends argv as getopt expects it. It is not an argument, which is why size() - 1 is
    // passed as the count below.
    argv.push_back(nullptr);
    // The algorithm's own loop runs first and leaves the options before optind.
    OptionParser parser(kTable);
    int longIndex = 0;
    // The loop has no body because it is run for its effect on getopt's global optind, which ends
    // up at "out.vcf", the first word that is not an option. parsedOptions then reads the words
    // before that index.
    while (parser.getopt(static_cast<int>(argv.size()) - 1, argv.data(), &longIndex) != -1) {
    }
    const int end = optind;
    const std::vector<partrecord::Option> parsed = partrecord::parsedOptions(kTable, end, argv.data(), roles);
    // optind is global and the algorithm still needs it to find its output file, so parsedOptions
    // has to put it back after its own pass over the words.
    EXPECT_EQ(optind, end);
    partrecord::Record r = part("chrA");
    r.options = parsed;
    return r;
  };
  const struct {
    std::vector<std::string> x, y;
    const char* difference;  // null: one record
  } cases[] = {
      {{"--call_conf", "20"}, {"--call_conf", "20.0"}, nullptr},
      {{"--call_conf", "20", "--ploidy", "2"}, {"--ploidy=02", "--call_conf=2e1"}, nullptr},
      {{"--emit_mode", "gvcf"}, {"--emit_mode=GVCF"}, nullptr},
      {{"--normal_sample", "N", "--tumor_sample", "T"}, {"--tumor_sample", "T", "--normal_sample", "N"}, nullptr},
      {{"--score_info", a, "--score_info", b}, {"--score_info", b, "--score_info", dir.file("sub/../a")}, nullptr},
      {{"-v", a}, {"--vcf", dir.file("sub/a2")}, nullptr},
      {{"--metrics", "m1.txt", "--rmdup"}, {"--rmdup", "--metrics", "m2.txt"}, nullptr},
      {{"--call_conf", "20"}, {"--call_conf", "30"}, "they differ in --call_conf: 30 against 20"},
      {{"--call_conf", "20"}, {}, "they differ in --call_conf: 30 against 20"},
      // An option left out is its default: spelled out or not, one value.
      {{"--call_conf", "30", "--emit_mode", "variant"}, {}, nullptr},
      {{}, {"--call_conf=3e1", "--emit_mode=VARIANT", "--gq_bands", "1-60,60-99/10,99"}, nullptr},
      // A text option whose default is a number is read as one, other text as it is written.
      {{"--min_tumor_lod", "6.30"}, {}, nullptr},
      {{"--min_tumor_lod", "6.4"}, {}, "they differ in --min_tumor_lod: 6.3 against 6.4"},
      {{"--normal_sample", "07"}, {"--normal_sample", "7"}, "they differ in --normal_sample: 7 against 07"},
      {{}, {"--rmdup"}, "they differ in --rmdup: (set) against (not given)"},
      {{"--normal_sample", "N", "--tumor_sample", "T"}, {"--normal_sample", "T", "--tumor_sample", "N"},
       "they differ in --normal_sample: T against N"},
      {{"-v", a, "-v", b}, {"-v", b, "-v", a}, "they were made from the same --vcf files in another order (b, a against a, b)"},
      {{"-v", a, "-v", b}, {"-v", a}, "they differ in --vcf: a against a,b"},
      // Given again with the value it has, an option is given once.
      {{"--ploidy", "2", "--ploidy=02", "--rmdup", "--rmdup"}, {"--ploidy", "2", "--rmdup"}, nullptr},
      {{"--score_info", a}, {"--score_info", dir.file("c")}, "they differ in --score_info: c against a"},
      // Settings kept in the order given, which the output follows, are named use by use.
      {{"--filter", "a", "--filter", "b"}, {"--filter", "b", "--filter", "a"},
       "they were made with the same --filter values in another order (--filter b --filter a against --filter a "
       "--filter b), which the output follows; make every part with them in one order"},
      {{"--filter", "a,b"}, {"--filter", "a", "--filter", "b"},
       "they differ in --filter: --filter a --filter b against --filter a,b"},
      {{"--filter", "a"}, {"--filter", "b"}, "they differ in --filter: b against a"},
  };
  // Both records cover chrA, so the join fails in either case and the message tells how far it
  // came. Options that differ are reported as such; options that agree let the check go on to the
  // regions, where it stops at "the same shard". That second message is the proof that the two
  // command lines were taken as equal.
  for (const auto& c : cases) {
    const partrecord::Record x = options(c.x), y = options(c.y);
    try {
      partrecord::checkJoin({"p1", "p2"}, {&x, &y}, "Algo", false);
      ADD_FAILURE() << "a split of one part each cannot be whole";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      if (c.difference) {
        EXPECT_NE(message.find(std::string("part p2 is not of the split of part p1: ") + c.difference), std::string::npos)
            << message;
      } else {
        EXPECT_NE(message.find("the same shard"), std::string::npos) << message;
      }
    }
  }
}

// An option that takes one value, given again with another, is refused at set-up naming it and
// both values: the run would take the last, the record would judge by the first what depends
// on it. Lists (an input set, an option that repeats) take every value.
TEST(PartRecord, AnOptionTakenOnceIsRefusedGivenTwiceWithTwoValues) {
  static const OptionDesc kTable[] = {
      {"emit_mode", 1, 0, "", "variant", kOptChoice, 0, 0, "variant,gvcf"},
      {"ploidy", 1, 0, "", "2", kOptInt, 1, 10},
      {"dbsnp", 1, 'd', ""},
      {"annotation", 1, 0, ""},
      {"known_sites", 1, 'k', ""},
      {"metrics", 1, 0, ""},
      {nullptr, 0, 0, nullptr},
  };
  testutil::TempDir dir;
  // x/a shares its base name with a but not its content, and b shares the content but not the
  // name. Giving a and x/a to --dbsnp must therefore be refused, and giving a and b must be
  // accepted as the same value twice.
  ASSERT_EQ(testutil::run("mkdir " + dir.file("x") + " && printf one > " + dir.file("a") + " && printf two > " +
                          dir.file("x/a") + " && printf one > " + dir.file("b"))
                .status,
            0);
  const std::string a = dir.file("a"), b = dir.file("b"), otherA = dir.file("x/a");
  // --dbsnp takes a single file, --known_sites a set of files, --metrics names an output, and
  // --annotation is an option that repeats. Of these four only --dbsnp can be refused for a second
  // value; options outside the roles, such as --ploidy, take one value as well.
  const partrecord::OptionRoles roles{{"dbsnp"}, {"known_sites"}, {"metrics"}, {}, {}, {"annotation"}};
  const struct {
    std::vector<std::string> words;
    const char* refusal;  // null: taken
  } cases[] = {
      {{"--emit_mode", "variant", "--emit_mode", "gvcf"}, "Algo: --emit_mode is given twice, as variant and as gvcf"},
      {{"--emit_mode", "gvcf", "--emit_mode=variant"}, "Algo: --emit_mode is given twice, as gvcf and as variant"},
      {{"--ploidy", "1", "--ploidy", "2"}, "Algo: --ploidy is given twice, as 1 and as 2: it takes one value; give it once"},
      {{"-d", a, "--dbsnp", otherA}, "--dbsnp is given twice, as a and as a (files of the same name that differ"},
      {{"--emit_mode", "GVCF", "--emit_mode=gvcf", "--ploidy", "2", "--ploidy", "02"}, nullptr},
      {{"-d", a, "--dbsnp", b}, nullptr},
      {{"--annotation", "A", "--annotation", "B", "-k", a, "--known_sites", otherA}, nullptr},
      {{"--metrics", "m1", "--metrics", "m2"}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "Algo");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string text;
    for (const std::string& w : c.words) text += " " + w;
    // A value chosen beforehand and checked again after the try block, so the test covers both
    // ways out: parsedOptions has to restore optind when it returns and also when it throws.
    optind = 7;
    try {
      partrecord::parsedOptions(kTable, static_cast<int>(words.size()), argv.data(), roles);
      EXPECT_EQ(c.refusal, nullptr) << text;
    } catch (const std::invalid_argument& e) {
      // Stops here when a case that should be accepted is refused. The strstr call below would
      // otherwise get a null pointer to search for.
      ASSERT_NE(c.refusal, nullptr) << text << ": " << e.what();
      EXPECT_NE(strstr(e.what(), c.refusal), nullptr) << text << ": " << e.what();
    }
    EXPECT_EQ(optind, 7) << text;
  }
}

// Runs one join and checks its outcome. A null error means the join must be accepted; otherwise
// the exception has to contain that text. The records are named p1, p2 and so on by position, the
// names the expected messages quote. A case that expects an error but gets none fails at the
// comparison with nullptr.
void expectJoin(const std::vector<const partrecord::Record*>& records, const char* error, const std::string& what,
                bool inOrder = true) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < records.size(); ++i) paths.push_back("p" + std::to_string(i + 1));
  try {
    partrecord::checkJoin(paths, records, "Algo", inOrder);
    EXPECT_EQ(error, nullptr) << what;
  } catch (const std::invalid_argument& e) {
    ASSERT_NE(error, nullptr) << what << ": " << e.what();
    EXPECT_NE(strstr(e.what(), error), nullptr) << what << ": " << e.what();
  }
}

TEST(PartRecord, OneJoinPolicyForEveryKindOfPart) {
  // The three shards cover the reference without a gap or an overlap: 400 is the last base of p1
  // and 401 the first of p2. The variants below are copies of p2 with one thing altered, so each
  // failing join has a single cause.
  const partrecord::Record p1 = part("chrA:1-400"), p2 = part("chrA:401-1000,chrB"), p3 = part("chrC");
  partrecord::Record otherAlgo = p2, otherOption = p2, otherBases = p2, otherInput = p2, twice = p2, otherScope = p2;
  otherAlgo.algorithm = "ReadWriter";
  otherOption.options = {{"rmdup", ""}};
  otherBases.reference[1].md5 = std::string(32, 'e');
  otherInput.inputs = {"other.bam@100:" + std::string(32, '2')};
  partrecord::Record pairs1 = p1, pairs2 = p2, pairs3 = p3, swapped = p2;
  // Gives the three parts a second input, in the same order. swapped then holds the same two
  // inputs of p2 the other way round, which must be reported as an order and not as a different
  // file.
  for (partrecord::Record* r : {&pairs1, &pairs2, &pairs3}) r->inputs.push_back(otherInput.inputs[0]);
  swapped.inputs = {pairs2.inputs[1], pairs2.inputs[0]};
  // The fields are contig index, zero-based start and end, so this is chrA:501-600, which lies
  // inside the chrA:401-1000 that p2 already has. The overlap is within one part and has to be
  // blamed on that part alone.
  twice.regions.push_back(ShardRegion{0, 500, 600});
  // The kind has to be set along with the list, because p2 was made without intervals and its
  // scope is the whole reference. The new scope names chrA and chrB whole and leaves out chrC.
  otherScope.scopeKind = partrecord::Record::kRegions;
  otherScope.scope = {ShardRegion{0, 0, 1000}, ShardRegion{1, 0, 500}};
  const IntervalMap everyContig = mapOf("chrA,chrB,chrC");
  const partrecord::Record wholeByIntervals = part("chrA:401-1000,chrB", &everyContig);
  const struct {
    const char* what;
    std::vector<const partrecord::Record*> parts;
    const char* error;  // part of the message; null: taken
  } cases[] = {
      {"the whole split", {&p1, &p2, &p3}, nullptr},
      {"a file without a record", {&p1, nullptr, &p3}, "file p2 has no part record: it is a complete output"},
      {"the middle part missing", {&p1, &p3}, "chrA:401-1000 is covered by no part: a part of the split is missing"},
      {"another algorithm", {&p1, &otherAlgo, &p3}, "part p2 is not of the split of part p1: it was made by ReadWriter"},
      {"another option", {&p1, &otherOption, &p3}, "they differ in --rmdup: (set) against (not given)"},
      {"another reference of the same names and lengths", {&p1, &otherBases, &p3},
       "it was made against another reference: contig chrB has other bases"},
      {"another input", {&p1, &otherInput, &p3}, "its input 1 (other.bam) is another file than the other's (in.bam)"},
      {"two inputs", {&pairs1, &pairs2, &pairs3}, nullptr},
      {"the inputs in another order", {&pairs1, &swapped, &pairs3},
       "part p2 is not of the split of part p1: it read the same input files in another order (other.bam, in.bam "
       "against in.bam, other.bam), which the output follows; make every part with its inputs (-i) in one order"},
      {"another scope", {&p1, &otherScope, &p3}, "its scope is chrA:1-1000,chrB:1-500 where the other's is reference"},
      {"intervals that name every contig whole", {&p1, &wholeByIntervals, &p3},
       "its scope is chrA:1-1000,chrB:1-500,chrC:1-300 where the other's is reference (a run without --interval also "
       "reads the reads placed on a contig without a position, which no --interval region holds)"},
      {"a region listed twice", {&p1, &twice, &p3}, "part p2 lists its regions overlapping each other at chrA:501-600"},
      {"out of order", {&p2, &p1, &p3}, "comes before part"},
      {"a part given twice", {&p1, &p2, &p2, &p3}, "the same shard"},
  };
  for (const auto& c : cases) expectJoin(c.parts, c.error, c.what);
  // The last argument turns off the demand for genome order. The same arrangement with the order
  // required is refused in the "out of order" case above.
  expectJoin({&p3, &p1, &p2}, nullptr, "any order where counts add up", false);

  // Scopes of many regions are told apart by the first region where they part, or named by
  // their first regions and count: never listed whole.
  IntervalMap many, oneOther;
  // Makes 100 regions of five bases with gaps between them, from 1-5 and 11-15 up to 991-995. The
  // second map differs at start 160 alone, the 17th region, where 161-165 becomes 161-166; the
  // message expected below quotes that region and its number.
  for (uint32_t at = 0; at < 1000; at += 10) {
    many["chrA"].push_back(Interval{"chrA", at, at + 5});
    oneOther["chrA"].push_back(Interval{"chrA", at, at == 160 ? at + 6 : at + 5});
  }
  // s2 has shards on chrB and chrC while its scope lies on chrA, so it has no regions of its own.
  // The expected messages speak of the scope nevertheless, so that check must come before the one
  // for coverage.
  const partrecord::Record s1 = part("chrA", &many), s2 = part("chrB,chrC", &oneOther), s2Whole = part("chrB,chrC");
  ASSERT_EQ(s1.scopeKind, partrecord::Record::kRegions);
  const struct {
    const char* what;
    const partrecord::Record* second;
    const char* error;
  } scopes[] = {
      {"scopes that differ in one region", &s2, "its scope has chrA:161-166 where the other's has chrA:161-165 (region 17 of 100 against 100)"},
      {"a scope of many regions against the reference", &s2Whole,
       "its scope is reference where the other's is chrA:1-5,chrA:11-15,chrA:21-25,... (100 regions)"},
  };
  for (const auto& c : scopes) expectJoin({&s1, c.second}, c.error, c.what);

  // Reads without coordinates: once, and in one part.
  const partrecord::Record u1 = part("chrA:1-400", nullptr, true), u2 = part("chrA:401-1000,chrB", nullptr, true),
                           u3 = part("chrC,NO_COOR", nullptr, true), u3Mapped = part("chrC", nullptr, true),
                           u4 = part("NO_COOR", nullptr, true);
  expectJoin({&u1, &u2, &u3}, nullptr, "with the unmapped reads");
  // u3Mapped was made by a run that takes the unmapped reads, but its shard does not list NO_COOR.
  // The scope therefore still asks for them, and the join must report them missing though every
  // contig is covered.
  expectJoin({&u1, &u2, &u3Mapped}, "NO_COOR (the unmapped reads) is covered by no part", "unmapped reads missing");
  expectJoin({&u1, &u2, &u3, &u4}, "parts p3 and p4 overlap at NO_COOR", "unmapped reads twice");

  // A scope kept as a digest still names the stretch that no part covers.
  // Make the text long enough for a digest with long contig names.
  std::vector<Contig> longNames;
  std::vector<std::string> names;
  for (int k = 0; k < 3; ++k) names.push_back(std::string(200, 'n') + std::to_string(k));
  // A separate loop, run after names is complete, because the contigs hold pointers into those
  // strings. names must not change afterwards and has to outlive the records' construction.
  for (int k = 0; k < 3; ++k) longNames.push_back(Contig{names[k].c_str(), 0, kContigs[k].length});
  IntervalMap scope;
  // Makes 500 regions of one base, at 1, 3, 5 up to 999, each with a name of 201 characters. The
  // gaps prevent merging, so the scope's text would exceed 100000 characters and is kept as a
  // digest.
  for (uint32_t at = 0; at < 1000; at += 2) scope[names[0]].push_back(Interval{names[0].c_str(), at, at + 1});
  scope[names[1]].push_back(Interval{names[1].c_str(), 0, 7});
  // Reads a short form in which the first digit picks the contig: "0:501-1000" is the first long
  // name with start 500 and end 1000. One is taken from the start because the map is zero-based
  // and half-open, while the end stays as written.
  auto digestPart = [&](const std::string& shards) {
    IntervalMap map;
    const size_t colon = shards.find(':'), dash = shards.find('-');
    const std::string& name = names[static_cast<size_t>(shards[0] - '0')];
    map[name].push_back(Interval{name.c_str(), static_cast<uint32_t>(std::stoul(shards.substr(colon + 1, dash - colon - 1)) - 1),
                                 static_cast<uint32_t>(std::stoul(shards.substr(dash + 1)))});
    partrecord::Record r = partrecord::make(longNames, {}, &scope, map, false, {});
    r.algorithm = "QualCal";
    return r;
  };
  const partrecord::Record d1 = digestPart("0:1-500"), d2 = digestPart("0:501-1000"), d3 = digestPart("1:1-500"),
                           d3Short = digestPart("1:1-5");
  // Guards the premise of the joins below. If the limit for a digest were raised past this scope,
  // they would pass or fail without testing the digest at all.
  ASSERT_EQ(d1.scopeKind, partrecord::Record::kDigest);
  // No shard covers the third contig, which the scope does not name either, and the join still has
  // to be accepted.
  expectJoin({&d1, &d2, &d3}, nullptr, "digest, whole");
  expectJoin({&d1, &d3}, "0:501-1000, ", "digest, a part missing");
  expectJoin({&d1, &d3}, "no part's shard covers", "digest, a part missing");
  // The scope on this contig ends at 7, but a digest cannot be read back into regions. The gap is
  // therefore named up to the end of the contig, 6-500.
  expectJoin({&d1, &d2, &d3Short}, ":6-500", "digest, the end of a shard missing");
}

// Where a file is read whole, a line that makes it a part is the cause to refuse it, naming the
// join that makes the whole file; any other line is none.
TEST(PartRecord, APartIsNeverTakenForAWholeFile) {
  // Produces a genuine record line for the given algorithm and carrier, so the cases exercise the
  // text that a real part would hold and change together with the format.
  auto made = [](const char* algorithm, partrecord::Carrier carrier) {
    partrecord::Record r = part("chrA:1-400");
    r.algorithm = algorithm;
    return partrecord::line(carrier, r);
  };
  using partrecord::Carrier;
  const std::string whole = "is a part of a --shard split made by ";
  // The advice depends on the algorithm: most are joined with --merge, while LocusCollector and
  // ReadWriter parts are handed to the reader together. Two cases with the same two-field record
  // differ only in version: the current one is called malformed, the earlier one an older build's
  // part, so the version must be judged before the fields.
  const struct {
    Carrier carrier;
    std::string line;
    std::string cause;  // empty: no cause
  } cases[] = {
      {Carrier::kVcf, made("Haplotyper", Carrier::kVcf),
       whole + "Haplotyper, not a whole file: join the parts of its split first (driver --algo Haplotyper --merge OUT "
               "PART1 PART2 ...) and give the whole file"},
      {Carrier::kVcf, made("DOzoduduvodu", Carrier::kVcf), whole + "DOzoduduvodu, not a whole file: join the parts of "
                                                                   "its split first (driver --algo Haplotyper --merge"},
      {Carrier::kVcf, made("Genotyper", Carrier::kVcf), "(driver --algo Genotyper --merge"},
      {Carrier::kVcf, made("GVCFtyper", Carrier::kVcf), "(driver --algo GVCFtyper --merge"},
      {Carrier::kVcf, made("LocusCollector", Carrier::kVcf), "(give Dedup every part: --score_info PART1 --score_info"},
      {Carrier::kTable, made("QualCal", Carrier::kTable), "(driver --algo QualCal --merge OUT"},
      {Carrier::kSam, made("ReadWriter", Carrier::kSam), "(read its parts together: driver -i PART1 -i PART2"},
      {Carrier::kVcf, "##shard=chr1:1-5", "is a part of a --shard split written by an older build, not a whole file"},
      {Carrier::kVcf, "##driver_part=v=" + std::to_string(partrecord::kRecordVersion) + ";algo=x",
       "its part record is malformed: it has 2 fields"},
      {Carrier::kVcf, "##driver_part=v=" + std::to_string(partrecord::kRecordVersion - 1) + ";algo=x",
       "is a part of a --shard split written by an older build, not a whole file"},
      {Carrier::kVcf, "##fileformat=VCFv4.2", ""},
      {Carrier::kVcf, "##driver_inputs=in.bam@100:" + std::string(32, '1'), ""},
      {Carrier::kTable, "#:KORVALIN_QCAL_TABLE:Arguments:2:17", ""},
  };
  for (const auto& c : cases) {
    const std::string cause = partrecord::partAsWholeCause(c.carrier, c.line);
    // An empty expectation is compared for equality on its own branch, because searching for an
    // empty string succeeds in any text and would accept a wrong cause.
    if (c.cause.empty()) {
      EXPECT_EQ(cause, "") << c.line;
    } else {
      EXPECT_NE(cause.find(c.cause), std::string::npos) << c.line << "\n" << cause;
    }
  }
  // The advice must name an algorithm that can do the join. DOzoduduvodu parts are joined by
  // Haplotyper, while Genotyper stands for itself.
  EXPECT_EQ(partrecord::joiningAlgorithm("DOzoduduvodu"), "Haplotyper");
  EXPECT_EQ(partrecord::joiningAlgorithm("Genotyper"), "Genotyper");
}

// A join of tables reads the record that ends each part first: the last line of partial
// metrics, or the end of a binary count table, wherever the record's line begins.
TEST(PartRecord, TheRecordThatEndsATablePartIsFoundFromItsTail) {
  partrecord::Record made = part("chrA:1-400");
  made.algorithm = "QualCal";
  const std::string line = partrecord::line(partrecord::Carrier::kTable, made);
  // A reference of a thousand contigs of long names: a record longer than the tail read first.
  partrecord::Record big = made;
  big.regions.clear();
  // Adds 1000 contigs with names of over 100 characters, which pushes the line past 100000 bytes;
  // the assertion below holds that premise. The regions were cleared, so the reference list alone
  // makes the record long.
  for (int k = 0; k < 1000; ++k) big.reference.push_back({std::string(100, 'n') + std::to_string(k), 10, ""});
  const std::string bigLine = partrecord::line(partrecord::Carrier::kTable, big);
  ASSERT_GT(bigLine.size(), 100000u);
  // The length is passed explicitly because the literal contains zero bytes. Without it the string
  // would end after its first byte.
  const std::string binary("\x01\x00\x00\x00PREC\x7f\x02\x00\x00", 13);
  const struct {
    const char* what;
    std::string bytes;
    bool found;
  } cases[] = {
      {"metrics ending with the record", "#LIBRARY lib\n0 reads 5\n" + line + "\n", true},
      {"a count table ending with it", binary + std::string(200000, '\x07') + binary + line, true},
      {"a long record", "#LIBRARY lib\n" + bigLine + "\n", true},
      {"lines after the record", "#LIBRARY lib\n" + line + "\n0 reads 5\n", false},
      {"no record", "#LIBRARY lib\n0 reads 5\n", false},
      {"an empty file", "", false},
      {"a malformed record", "#driver_part=v=" + std::to_string(partrecord::kRecordVersion) + ";algo=QualCal\n", false},
  };
  testutil::TempDir dir;
  // In the count table case the record follows binary bytes directly and has no line break at its
  // end, so the search cannot rely on line starts. Text after the record, as in "lines after the
  // record", means that it does not end the file and must not be returned.
  for (const auto& c : cases) {
    const std::string path = dir.file("part");
    // The cases share one path, so truncating matters: a short file must not keep the tail, and
    // with it the record, of the longer one before it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    partrecord::Record read;
    EXPECT_EQ(partrecord::trailingRecord(path, &read), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(read.algorithm, "QualCal") << c.what;
    }
  }
  partrecord::Record read;
  // A file that cannot be opened gives false like a file without a record, and does not throw.
  EXPECT_FALSE(partrecord::trailingRecord(dir.file("missing"), &read));
  EXPECT_EQ(partrecord::joinAdvice("Dedup", partrecord::Carrier::kTable), "join them with --algo Dedup --merge");
  EXPECT_EQ(partrecord::joinAdvice("DOzoduduvodu", partrecord::Carrier::kVcf), "join them with --algo Haplotyper --merge");
  EXPECT_EQ(partrecord::joinAdvice("LocusCollector", partrecord::Carrier::kVcf),
            "give Dedup every part: --score_info PART1 --score_info PART2 ...");
}

// A part read without the rest of its split holds the reads of its own regions only: the run's
// reach past them is what a refusal names, and a whole split beside it leaves it alone.
TEST(PartRecord, APartReadAloneIsReadWithinItsSpanOnly) {
  const partrecord::Record p1 = part("chrA:1-400", nullptr, true), p2 = part("chrA:401-1000,chrB", nullptr, true),
                           p3 = part("chrC,NO_COOR", nullptr, true);
  partrecord::Record n2 = p2;
  n2.inputs = {"normal.bam@7:" + std::string(32, '3')};
  // The expected text is what the run would read minus what the part holds. With intervals
  // chrA:1-1000 and shard chrA:301-500 the run reads 301-500; p2 starts at 401, so 301-400
  // remains. Without either, the run reads the whole reference, plus NO_COOR when unmapped is set.
  // Intervals that do not list NO_COOR leave those reads out even when it is set.
  const struct {
    const char* intervals;  // null: none
    const char* shards;     // null: not split
    bool unmapped;
    const partrecord::Record* part;
    const char* beyond;
  } cases[] = {
      {nullptr, nullptr, true, &p2, "chrA:1-400,chrC:1-300,NO_COOR"},
      {nullptr, nullptr, false, &p2, "chrA:1-400,chrC:1-300"},
      {nullptr, "chrA:401-1000,chrB", true, &p2, ""},
      {nullptr, "chrA:601-700", true, &p2, ""},
      {nullptr, "chrA:400-401", true, &p2, "chrA:400-400"},
      {nullptr, "chrB,chrC:300-300,NO_COOR", true, &p2, "chrC:300-300,NO_COOR"},
      {"chrA:401-1000", nullptr, true, &p2, ""},
      {"chrA:401-1000,NO_COOR", nullptr, true, &p2, "NO_COOR"},
      {"chrA:1-1000", "chrA:301-500", true, &p2, "chrA:301-400"},
      {"chrC", nullptr, true, &p3, ""},
      {nullptr, nullptr, true, &p3, "chrA:1-1000,chrB:1-500"},
  };
  for (const auto& c : cases) {
    // Empty maps fill in for the missing ones so that both can be const. They are not passed on:
    // the call below hands over a null pointer, which means "no limit", whereas an empty map could
    // be read as "nothing".
    const IntervalMap intervals = c.intervals ? mapOf(c.intervals) : IntervalMap(), shards = c.shards ? mapOf(c.shards) : IntervalMap();
    EXPECT_EQ(partrecord::reachBeyond(*c.part, c.intervals ? &intervals : nullptr, c.shards ? &shards : nullptr, c.unmapped),
              c.beyond)
        << (c.intervals ? c.intervals : "-") << " " << (c.shards ? c.shards : "-");
  }
  // The span shown to a user says NO_COOR, as it is typed on the command line, where the record's
  // own text writes "*".
  EXPECT_EQ(partrecord::spanText(p3), "chrC:1-300,NO_COOR");

  // Which inputs are such parts: one of a split given alone, not the parts of a whole split.
  auto sam = [](const partrecord::Record& r) { return partrecord::line(partrecord::Carrier::kSam, r); };
  std::vector<partrecord::LonePart> lone;
  // The first three inputs share read group rg1 and add up to a whole split. n2 comes from another
  // input and has its own read group, so it forms a split of one part and is the single entry
  // expected in lone.
  partrecord::checkReadInputs({"t1", "t2", "t3", "n2"}, {{sam(p1)}, {sam(p2)}, {sam(p3)}, {sam(n2)}},
                              {{"rg1"}, {"rg1"}, {"rg1"}, {"rg2"}}, &lone);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].path, "n2");
  EXPECT_EQ(partrecord::spanText(lone[0].record), "chrA:401-1000,chrB:1-500");
}

TEST(PartRecord, ReadInputsOfOneSplitAddUpAndNoCompleteCopyJoinsThem) {
  auto sam = [](const partrecord::Record& r) { return partrecord::line(partrecord::Carrier::kSam, r); };
  // Covers the same region as p1 but was made from normal.bam. With a read group of its own it
  // belongs to a second split, so the shared region must not count as an overlap.
  partrecord::Record n1 = part("chrA:1-400", nullptr, true);
  n1.inputs = {"normal.bam@7:" + std::string(32, '3')};
  const partrecord::Record p1 = part("chrA:1-400", nullptr, true), p2 = part("chrA:401-1000,chrB", nullptr, true),
                           p3 = part("chrC,NO_COOR", nullptr, true);
  partrecord::Record rmdup = p2, otherBam = p2;
  rmdup.options = {{"rmdup", ""}};
  otherBam.inputs = {"half.bam@60:" + std::string(32, '4')};
  // A part of the version before this build's, which may hold other reads than this build's.
  const std::string current = "v=" + std::to_string(partrecord::kRecordVersion) + ";";
  std::string previous = sam(p2);
  // Changes the version field alone; the regions, options and inputs remain those of p2, so this
  // part would fit the split if its version were not looked at.
  previous.replace(previous.find(current), current.size(), "v=" + std::to_string(partrecord::kRecordVersion - 1) + ";");
  // Kept in a named string because the table below stores a pointer to its characters. The string
  // has to live until the loop over the cases has ended.
  const std::string previousRefused = "Input file in1 is a part written by an older build (part record version " +
                                      std::to_string(partrecord::kRecordVersion - 1) + ", where this build writes version " +
                                      std::to_string(partrecord::kRecordVersion) + ")";
  // Read groups tie inputs together. A complete file with rg9 may stand beside the parts, but one
  // that lists rg1 among its groups holds the same reads and is refused. Likewise a part made from
  // half.bam is refused when it shares rg1 and accepted as a separate split when it has rg2.
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> co;
    std::vector<std::vector<std::string>> readGroups;
    const char* error;
  } cases[] = {
      {"the whole split", {{sam(p1)}, {sam(p2)}, {sam(p3)}}, {{"rg1"}, {"rg1"}, {"rg1"}}, nullptr},
      {"one part alone is an ordinary input", {{sam(p1)}}, {{"rg1"}}, nullptr},
      {"tumour and normal parts of one region", {{sam(p1)}, {sam(n1)}}, {{"rg1"}, {"rg2"}}, nullptr},
      {"the middle part missing", {{sam(p1)}, {sam(p3)}}, {{"rg1"}, {"rg1"}}, "chrA:401-1000 is covered by no part"},
      {"a part made with --rmdup", {{sam(p1)}, {sam(rmdup)}, {sam(p3)}}, {{"rg1"}, {"rg1"}, {"rg1"}},
       "they differ in --rmdup"},
      {"a complete file among the parts", {{sam(p1)}, {sam(p2)}, {sam(p3)}, {"@CO\tsomething"}},
       {{"rg1"}, {"rg1"}, {"rg1"}, {"rg1"}}, "Input file in3 has no part record: it is a complete file, not a part"},
      {"a part whose record was removed", {{sam(p1)}, {"@CO\tsomething"}, {sam(p3)}}, {{"rg1"}, {"rg1"}, {"rg1"}},
       "Input file in1 has no part record"},
      {"a complete file of other reads", {{sam(p1)}, {sam(p2)}, {sam(p3)}, {}}, {{"rg1"}, {"rg1"}, {"rg1"}, {"rg9"}},
       nullptr},
      {"one part and a complete file of its reads", {{sam(p1)}, {"@CO\tsomething"}}, {{"rg1"}, {"rg2", "rg1"}},
       "Input file in1 has no part record: it is a complete file, not a part, beside the part in0 of a --shard split, and "
       "holds its read group rg1"},
      {"a part made from another BAM of the same reads", {{sam(p1)}, {sam(otherBam)}, {sam(p3)}}, {{"rg1"}, {"rg1"}, {"rg1"}},
       "part in1 is not of the split of part in0: its input 1 (half.bam) is another file than the other's (in.bam)"},
      {"parts of other inputs and other reads", {{sam(p1)}, {sam(otherBam)}}, {{"rg1"}, {"rg2"}}, nullptr},
      {"a part of an older build", {{sam(p1)}, {"@CO\tdriver-part: split=ab; scope=reference; regions="}}, {{}, {}},
       "Input file in1 is a part written by an older build"},
      {"a part of the version before", {{sam(p1)}, {previous}, {sam(p3)}}, {{"rg1"}, {"rg1"}, {"rg1"}},
       previousRefused.c_str()},
      {"a malformed record", {{sam(p1)}, {"@CO\tdriver_part=v=1"}}, {{}, {}}, "Input file in1 has a malformed part record"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.co.size(); ++i) paths.push_back("in" + std::to_string(i));
    try {
      partrecord::checkReadInputs(paths, c.co, c.readGroups);
      EXPECT_EQ(c.error, nullptr) << c.what;
    } catch (const std::invalid_argument& e) {
      ASSERT_NE(c.error, nullptr) << c.what << ": " << e.what();
      EXPECT_NE(strstr(e.what(), c.error), nullptr) << c.what << ": " << e.what();
    }
  }
  // The inputs are taken with the parts, split by split and each split's in genome order, in the
  // places that parts hold among the inputs; complete files stay where they were given. Two
  // splits given interleaved either way are taken alike (the split of in.bam first).
  const std::vector<std::string> one = {"rg1"}, other = {"rg9"}, normal = {"rg2"};
  // order lists, for each place, the index of the input to take there. For p3, a complete file,
  // p1, p2 the result is 2, 1, 3, 0: the complete file keeps place 1, and places 0, 2 and 3
  // receive p1, p2 and p3 in genome order.
  const struct {
    std::vector<std::vector<std::string>> co;
    std::vector<std::vector<std::string>> readGroups;
    std::vector<size_t> order;
  } orders[] = {
      {{{sam(p1)}, {sam(p2)}, {sam(p3)}}, {one, one, one}, {0, 1, 2}},
      {{{sam(p3)}, {sam(p1)}, {sam(p2)}}, {one, one, one}, {1, 2, 0}},
      {{{sam(p3)}, {}, {sam(p1)}, {sam(p2)}}, {one, other, one, one}, {2, 1, 3, 0}},
      {{{sam(p2)}, {sam(n1)}, {sam(p1)}, {sam(p3)}}, {one, normal, one, one}, {2, 0, 3, 1}},
      {{{sam(n1)}, {sam(p3)}, {sam(p1)}, {sam(p2)}}, {normal, one, one, one}, {2, 3, 1, 0}},
      {{{sam(p3)}, {}, {sam(n1)}, {sam(p1)}, {sam(p2)}}, {one, other, normal, one, one}, {3, 1, 4, 0, 2}},
  };
  for (const auto& c : orders) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.co.size(); ++i) paths.push_back("in" + std::to_string(i));
    EXPECT_EQ(partrecord::checkReadInputs(paths, c.co, c.readGroups), c.order) << c.co[0][0];
  }

  // One file under two names is given twice: another path, a symlink or a hard link.
  const std::string bam = std::string(KORV_TEST_DATA) + "/sample.bam";
  testutil::TempDir dir;
  // The BAM is copied first so that the links are made beside it in the temporary directory and
  // share its inode, leaving the test data directory untouched. copy.bam has the same bytes but is
  // a file of its own.
  ASSERT_EQ(testutil::run("cp " + bam + " " + dir.file("s.bam") + " && cd " + dir.path() +
                          " && ln s.bam hard.bam && ln -s s.bam soft.bam && cp s.bam copy.bam")
                .status,
            0);
  for (const std::string& other : {std::string(KORV_TEST_DATA) + "/../data/sample.bam", dir.file("hard.bam"),
                                   dir.file("soft.bam")}) {
    // Picks the name that the second path must be recognised as. The other spelling of the data
    // path refers to the original BAM, while the links refer to the copy in the temporary
    // directory.
    const std::string first = other.find("data/sample") != std::string::npos ? bam : dir.file("s.bam");
    try {
      partrecord::checkReadInputs({first, other}, {{}, {}}, {{}, {}});
      ADD_FAILURE() << other << " is " << first;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(strstr(e.what(), ("Input file " + other + " is given twice (as " + first + ")").c_str()), nullptr) << e.what();
    }
  }
  // Equal content is not enough to call an input given twice: the copy has its own inode and, with
  // no read groups listed for either file, both are accepted.
  EXPECT_NO_THROW(partrecord::checkReadInputs({dir.file("s.bam"), dir.file("copy.bam")}, {{}, {}}, {{}, {}}));
}

// A reference's contigs hashed by several threads give the digests one thread gives, which are
// samtools' M5; a contig that cannot be read fails the hashing with the failure one thread meets
// first, whichever thread reached which contig.
TEST(PartRecordDigests, ContigsHashedByAnyThreadsGiveOneThreadsDigestsAndFirstFailure) {
  testutil::TempDir dir;
  std::string fasta;
  const char* names[] = {"c1", "c2", "c3", "c4", "c5", "c6"};
  for (int k = 0; k < 6; ++k) {
    fasta += ">" + std::string(names[k]) + "\n";
    // Every line has 3 + 10 = 13 bases, as samtools faidx needs lines of equal length within a
    // sequence. The number of lines grows from 3 for c1 to 203 for c6, so the contigs take
    // different time to hash and threads can finish out of order.
    for (int line = 0; line < 3 + 40 * k; ++line) fasta += std::string("ACGTTGCANN").substr(line % 7, 3) + "ACGTACGTAC\n";
  }
  const std::string good = dir.file("good.fa"), bad = dir.file("bad.fa");
  std::ofstream(good) << fasta;
  std::string damaged = fasta;
  // A digit among the bases of c3 and of c5.
  damaged[damaged.find(">c3") + 10] = '7';
  // Two contigs are damaged so that a thread may reach c5 before another reaches c3. ">c5" and its
  // line break take 4 characters, so offset 10 is the seventh base. Replacing a byte in place
  // keeps the lengths as they were.
  damaged[damaged.find(">c5") + 10] = '7';
  std::ofstream(bad) << damaged;
  ASSERT_EQ(testutil::run("samtools faidx " + good + " && samtools faidx " + bad).status, 0);
  std::vector<Contig> contigs;
  // The names are string literals, not pointers into a reader, so the list can be used again with
  // the second reader after the block below has closed the first. The lengths are filled in from
  // the index there.
  for (const char* n : names) contigs.push_back(Contig{n, 0, 0});
  {
    FastaReader reference(good);
    std::map<std::string, int> index;
    std::vector<Contig> listed;
    reference.getContigs(listed, index);
    ASSERT_EQ(listed.size(), 6u);
    for (size_t k = 0; k < 6; ++k) contigs[k].length = listed[k].length;
    std::string expected;
    for (const std::string& m : partrecord::contigMd5s(reference, contigs)) expected += m + "\n";
    // samtools serves as the independent reference: the pipeline prints one digest per line with
    // the "M5:" prefix cut off, which is why a line break is added after each digest above.
    EXPECT_EQ(expected, testutil::run("samtools dict " + good + " | grep -o 'M5:[0-9a-f]*' | cut -c4-").out);
    // Includes one thread per contig (6) and more threads than contigs (16), where some threads
    // have nothing to do, as well as counts that have to share the contigs out.
    for (int threads : {2, 3, 6, 16}) {
      std::string got;
      for (const std::string& m : partrecord::contigMd5s(reference, contigs, threads)) got += m + "\n";
      EXPECT_EQ(got, expected) << threads << " threads";
    }
  }
  FastaReader damagedReference(bad);
  for (int threads : {1, 2, 3, 6, 16}) {
    try {
      partrecord::contigMd5s(damagedReference, contigs, threads);
      ADD_FAILURE() << threads << " threads: no failure";
    } catch (const std::runtime_error& e) {
      // The failure must name c3, the first damaged contig in order, for all five thread counts.
      // Reporting whichever failure came first in time would sometimes name c5.
      EXPECT_NE(std::string(e.what()).find("contig c3 holds"), std::string::npos) << threads << " threads: " << e.what();
    }
  }
}

}  // namespace
