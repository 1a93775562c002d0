#include "readdata/pieceledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "driver/threadcoop.h"

namespace {

using pieceledger::keyOf;
using pieceledger::Key;

// A small sorted file: the records of chr1 (100 bases) and chr2, two without coordinates.
struct Rec {
  int64_t offset;
  int32_t contig;
  int64_t pos, end;
};
const std::vector<Rec> kFile = {
    {10, 0, 5, 15}, {20, 0, 40, 60}, {30, 0, 55, 70}, {40, 0, 80, 90}, {50, 1, 3, 10}, {60, -1, -1, 0}, {70, -1, -1, 0},
};

// One shard's reading: the shard, and where the reader's move through the index lands (-1 when
// the index lists nothing for it). It reads on in file order from there, as readers do, until it
// meets a record past its end.
struct Shard {
  const char* contig;
  int32_t fileContig;
  uint32_t start, end;
  bool toContigEnd;
  int64_t seek;
  uint32_t from;  // the first position its reading asks for
  // A reader that goes to the file only when asked: begun idle, and told by the index that it
  // lists nothing (`nothing`), or never asked at all.
  bool idle = false, nothing = false;
  int64_t stopAt = -1;  // the reader's callers stop asking before the record at this offset
  // A reader that read on into the shard from `seek`, where it stood after the shard before,
  // rather than moving through the index; and where the index leads a read of the shard's start,
  // told by a reader that asks it.
  bool readOn = false;
  int64_t lead = pieceledger::Piece::kUntold;
};

// The reading of a begun piece: the move through the index to `s.seek`, then on in file order.
// With `onlyWanted`, the reader tells only the records the tracker wants, as a reader whose places
// cost work to tell does: the ledger must come to the same verdict.
void readPiece(pieceledger::PieceTracker& t, const Shard& s, const std::vector<Rec>& file = kFile,
               bool onlyWanted = false) {
  if (s.lead != pieceledger::Piece::kUntold) t.led(s.lead);
  if (s.readOn) {
    t.readOn();
  } else {
    t.sought(s.seek, s.from);
  }
  const Key limit = s.fileContig < 0   ? pieceledger::kEndOfData
                    : s.toContigEnd    ? keyOf(s.fileContig + 1, INT32_MIN)
                                       : keyOf(s.fileContig, s.end);
  for (const Rec& r : file) {
    if (r.offset < s.seek) continue;
    if (s.stopAt >= 0 && r.offset >= s.stopAt) return;
    const Key k = keyOf(r.contig, r.pos);
    if (!onlyWanted || t.wants(k, r.end)) t.met(r.offset, k, r.end);
    if (k >= limit) return;
  }
  t.metEnd();
}

void readShard(pieceledger::PieceTracker& t, const Shard& s, const std::vector<Rec>& file = kFile,
               bool onlyWanted = false) {
  pieceledger::enter(s.contig, s.start, s.end, s.toContigEnd);
  if (s.idle) {
    t.beginIdle(s.fileContig);
    if (s.lead != pieceledger::Piece::kUntold) t.led(s.lead);
    if (s.nothing) t.listedNothing();
  } else {
    t.begin(s.fileContig);
  }
  if (s.seek >= 0 && !s.idle) readPiece(t, s, file, onlyWanted);
  pieceledger::leave();
}

// The shards of a whole-file run, read as a valid index leads them.
std::vector<Shard> wholeRun() {
  return {
      {"chr1", 0, 0, 50, false, 10, 0},
      {"chr1", 0, 50, 100, true, 20, 50},
      {"chr2", 1, 0, 100, true, 50, 0},
      {"NO_COOR", -1, 0, 0, true, 60, 0},
  };
}

TEST(PieceLedger, PiecesThatMeetPassAndAnIndexThatLeadsPastRecordsIsRefused) {
  const struct Case {
    const char* what;
    void (*damage)(std::vector<Shard>&);
    const char* words;  // in the refusal; null when the pieces meet
  } cases[] = {
      {"valid index", [](std::vector<Shard>&) {}, nullptr},
      {"a seek earlier than needed only reads more", [](std::vector<Shard>& s) { s[1].seek = 10; }, nullptr},
      {"a region of --interval after a gap starts a new chain",
       [](std::vector<Shard>& s) { s.erase(s.begin() + 1); s[1].seek = 55; }, nullptr},
      {"a reading that starts past the shard start is held only to the records that start in it",
       [](std::vector<Shard>& s) { s[1].seek = 30; s[1].from = 56; }, nullptr},
      {"past a record reaching into the shard", [](std::vector<Shard>& s) { s[1].seek = 30; },
       "it leads the reading of chr1:51-100 to byte 30, past a record at byte 20 that reaches into it"},
      {"past the first record that starts in the shard", [](std::vector<Shard>& s) { s[1].seek = 40; s[1].from = 60; },
       "the records of chr1:51-100 begin at byte 30, but reading through it met the first at byte 40"},
      {"past the file's first record", [](std::vector<Shard>& s) { s[0].seek = 20; },
       "it leads the reading of chr1:1-50 to byte 20, past a record at byte 10 that reaches into it"},
      {"nothing listed for a contig that holds records", [](std::vector<Shard>& s) { s[2].seek = -1; },
       "it leads to no record for chr2, where the file holds one (byte 50)"},
      {"the reads without coordinates sought too far", [](std::vector<Shard>& s) { s[3].seek = 70; },
       "it leads the reading of the reads without coordinates to byte 70, past a record at byte 60"},
      {"a reader asked for nothing of its shard leaves no piece", [](std::vector<Shard>& s) { s[1].idle = true; },
       nullptr},
      {"a reader that stopped before its shard says nothing of it",
       [](std::vector<Shard>& s) { s[1].seek = 10, s[1].stopAt = 20; }, nullptr},
      {"one of two readers of a shard stopped before it", [](std::vector<Shard>& s) {
         s.insert(s.begin() + 1, s[1]);
         s[1].seek = 10, s[1].stopAt = 20;
       },
       nullptr},
      {"nothing listed where a record reaches in", [](std::vector<Shard>& s) { s[1].idle = s[1].nothing = true; },
       "it leads to no record for chr1:51-100, where the file holds one (byte 20)"},
      {"one of two readers of a shard led astray",
       [](std::vector<Shard>& s) { s.insert(s.begin() + 1, s[1]); s[2].seek = 30; },
       "it leads the reading of chr1:51-100 to byte 30"},
  };
  for (const Case& c : cases) {
    for (const bool onlyWanted : {false, true}) {
      SCOPED_TRACE(c.what + std::string(onlyWanted ? ", only the records wanted" : ""));
      auto ledger = std::make_shared<pieceledger::PieceLedger>(
          indexcoverage::Indexed{"in.bam", "in.bam.bai", "Make the index again"},
          std::vector<std::string>{"chr1", "chr2"}, 0);
      ledger->setStart(pieceledger::Place{10, keyOf(0, 5)});
      std::vector<Shard> shards = wholeRun();
      c.damage(shards);
      // Shards end in any order; the ledger puts them in genome order.
      for (auto it = shards.rbegin(); it != shards.rend(); ++it) {
        pieceledger::PieceTracker tracker;
        tracker.attach(ledger);
        readShard(tracker, *it, kFile, onlyWanted);
      }
      const std::string why = ledger->check();
      if (!c.words) {
        EXPECT_EQ(why, "");
      } else {
        EXPECT_NE(why.find(c.words), std::string::npos) << why;
        EXPECT_NE(why.find("Index file in.bam.bai does not lead to every record of data file in.bam"), std::string::npos)
            << why;
        EXPECT_NE(why.find("Make the index again"), std::string::npos) << why;
      }
    }
  }
}

// Whether an index leads a piece past records does not hang on which walker reads the piece: a
// reader that read the piece before and reads on into it is held to where the index would have
// led it, as a reader sent there is.
TEST(PieceLedger, APieceIsHeldToWhereTheIndexLeadsItWhetherItsReaderWentThereOrReadOn) {
  const int64_t nowhere = pieceledger::Piece::kNowhere;
  const struct Case {
    const char* what;
    int64_t lead;       // where the index leads a read of chr1:51-100 from its start
    int64_t seek;       // where a reader sent there begins (-1: listed nothing)
    const char* words;  // in the refusal; null when the pieces meet
  } cases[] = {
      {"to the record that reaches into it", 20, 20, nullptr},
      {"to a record before it", 10, 10, nullptr},
      {"past the record that reaches into it", 30, 30,
       "it leads the reading of chr1:51-100 to byte 30, past a record at byte 20 that reaches into it"},
      {"past it, a reader sent to an earlier start for its caller's window", 30, 10,
       "it leads the reading of chr1:51-100 to byte 30, past a record at byte 20 that reaches into it"},
      {"nowhere", nowhere, -1, "it leads to no record for chr1:51-100, where the file holds one (byte 20)"},
  };
  for (const Case& c : cases) {
    for (const bool readOn : {false, true}) {
      SCOPED_TRACE(c.what + std::string(readOn ? ", read on into" : ", sent there"));
      auto ledger = std::make_shared<pieceledger::PieceLedger>(
          indexcoverage::Indexed{"in.vcf", "in.vcf.idx", "fix"}, std::vector<std::string>{"chr1", "chr2"}, 0);
      ledger->setStart(pieceledger::Place{10, keyOf(0, 5)});
      std::vector<Shard> shards = wholeRun();
      Shard& second = shards[1];
      second.lead = c.lead;
      if (readOn) {
        // The first shard's reader stands at the record that reaches past its end.
        second.readOn = true;
        second.seek = 20;
      } else {
        second.seek = c.seek;
        second.from = 40;
        second.idle = second.nothing = c.seek < 0;
      }
      pieceledger::PieceTracker tracker;
      tracker.attach(ledger);
      for (const Shard& s : shards) readShard(tracker, s);
      const std::string why = ledger->check();
      if (!c.words) {
        EXPECT_EQ(why, "");
      } else {
        EXPECT_NE(why.find(c.words), std::string::npos) << why;
      }
    }
  }
}

// Two records of one BGZF block differ only in where they lie inside it: a refusal names each
// place by its block and its offset in the block.
TEST(PieceLedger, PlacesOfABgzipFileAreNamedByBlockAndOffsetInIt) {
  std::vector<Rec> file = kFile;
  for (Rec& r : file) r.offset |= int64_t(337103) << 16;
  std::vector<Shard> shards = wholeRun();
  for (Shard& s : shards) s.seek |= int64_t(337103) << 16;
  shards[1].seek = file[3].offset;  // past the first record that starts in the shard
  shards[1].from = 60;
  auto ledger = std::make_shared<pieceledger::PieceLedger>(indexcoverage::Indexed{"in.vcf.gz", "in.vcf.gz.tbi", "fix"},
                                                           std::vector<std::string>{"chr1", "chr2"},
                                                           pieceledger::PieceLedger::kBgzf);
  ledger->setStart(pieceledger::Place{file[0].offset, keyOf(0, 5)});
  for (const Shard& s : shards) {
    pieceledger::PieceTracker tracker;
    tracker.attach(ledger);
    readShard(tracker, s, file);
  }
  const std::string why = ledger->check();
  EXPECT_NE(why.find("the records of chr1:51-100 begin at offset 30 in the block at byte 337103, but reading through "
                     "it met the first at offset 40 in the block at byte 337103"),
            std::string::npos)
      << why;
}

// Reads placed on a contig without a position (position -1) sort at its head, where samtools sort
// puts them and its index files them: the piece that begins the contig begins with them.
TEST(PieceLedger, ReadsPlacedWithoutAPositionBeginTheirContigsPiece) {
  const std::vector<Rec> file = {
      {5, 0, -1, 0}, {10, 0, 5, 15}, {20, 0, 40, 60}, {30, 0, 55, 70}, {40, 0, 80, 90},
      {45, 1, -1, 0}, {50, 1, 3, 10}, {60, -1, -1, 0}, {70, -1, -1, 0},
  };
  const struct Case {
    const char* what;
    int64_t seekChr1, seekChr2;
    const char* words;  // null when the pieces meet
  } cases[] = {
      {"read from the heads", 5, 45, nullptr},
      {"chr2 sought past its head",  5, 50, "it leads the reading of chr2 to byte 50, past a record at byte 45"},
      {"chr1 sought past its head", 10, 45, "it leads the reading of chr1:1-50 to byte 10, past a record at byte 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ledger = std::make_shared<pieceledger::PieceLedger>(
        indexcoverage::Indexed{"in.bam", "in.bam.bai", "Make the index again"}, std::vector<std::string>{"chr1", "chr2"},
        0);
    ledger->setStart(pieceledger::Place{5, keyOf(0, -1)});
    const std::vector<Shard> shards = {
        {"chr1", 0, 0, 50, false, c.seekChr1, 0},
        {"chr1", 0, 50, 100, true, 20, 50},
        {"chr2", 1, 0, 100, true, c.seekChr2, 0},
        {"NO_COOR", -1, 0, 0, true, 60, 0},
    };
    for (const Shard& s : shards) {
      pieceledger::PieceTracker tracker;
      tracker.attach(ledger);
      readShard(tracker, s, file);
    }
    const std::string why = ledger->check();
    if (!c.words) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.words), std::string::npos) << why;
    }
  }
}

TEST(PieceLedger, AContigWithoutRecordsPassesItsEdgeOn) {
  // chr2 holds nothing and its index lists nothing: the reads without coordinates follow chr1's.
  const std::vector<Rec> file = {{10, 0, 5, 15}, {20, 0, 40, 60}, {30, -1, -1, 0}, {40, -1, -1, 0}};
  auto ledger = std::make_shared<pieceledger::PieceLedger>(indexcoverage::Indexed{"in.bam", "in.bam.bai", "fix"},
                                                           std::vector<std::string>{"chr1", "chr2"}, 0);
  ledger->setStart(pieceledger::Place{10, keyOf(0, 5)});
  pieceledger::PieceTracker tracker;
  tracker.attach(ledger);
  readShard(tracker, {"chr1", 0, 0, 100, true, 10, 0}, file);
  readShard(tracker, {"chr2", 1, 0, 100, true, -1, 0}, file);
  readShard(tracker, {"NO_COOR", -1, 0, 0, true, 30, 0}, file);
  EXPECT_EQ(ledger->check(), "");
  // The reads without coordinates sought past the first of them.
  readShard(tracker, {"NO_COOR", -1, 0, 0, true, 40, 0}, file);
  EXPECT_NE(ledger->check().find("the reads without coordinates"), std::string::npos);
}

TEST(PieceLedger, TrackersOutsideAShardFollowNothing) {
  auto ledger = std::make_shared<pieceledger::PieceLedger>(indexcoverage::Indexed{"a", "a.bai", "fix"},
                                                           std::vector<std::string>{"chr1"}, 16);
  pieceledger::PieceTracker tracker;
  tracker.attach(ledger);
  EXPECT_FALSE(tracker.newScope());
  tracker.begin(0);
  tracker.sought(99, 0);
  tracker.met(99, keyOf(0, 1), 2);
  tracker.finish();
  EXPECT_EQ(ledger->check(), "");
  pieceledger::enter("chr1", 0, 10, true);
  EXPECT_TRUE(tracker.newScope());
  pieceledger::leave();
}

// Walker A (this thread) works on chr1:1-50 and walker B (a pool thread) on chr1:51-100, with one
// reader between them: A begins the reader's piece and posts its reading, which B runs while it
// waits (`posted`); or B takes the reader into a piece of its own before A leaves. Prints the
// ledger's verdict to standard error.
void twoWalkers(bool posted) {
  auto ledger = std::make_shared<pieceledger::PieceLedger>(indexcoverage::Indexed{"in.bam", "in.bam.bai", "fix"},
                                                           std::vector<std::string>{"chr1", "chr2"}, 0);
  ledger->setStart(pieceledger::Place{10, keyOf(0, 5)});
  pieceledger::PieceTracker reader;
  reader.attach(ledger);
  thread_coop pool;
  std::future<void> job;
  pieceledger::enter("chr1", 0, 50, false);
  if (posted) {
    reader.beginIdle(0);
    job = pool.submit([&reader] {
      // As a reader moved inside a job does: it begins a piece where it has not begun one.
      if (reader.newScope()) reader.beginIdle(0);
      readPiece(reader, {"chr1", 0, 0, 50, false, 20, 0});  // past the file's first record
    });
    pool.spawn([&pool] {
      pieceledger::enter("chr1", 50, 100, true);
      pool.runPending();
      pieceledger::leave();
    });
  } else {
    reader.begin(0);
    readPiece(reader, {"chr1", 0, 0, 50, false, 10, 0});
    pool.spawn([&reader] { readShard(reader, {"chr1", 0, 50, 100, true, 20, 50}); });
  }
  pool.joinAll();
  if (job.valid()) job.get();
  pieceledger::leave();
  fprintf(stderr, "verdict [%s]\n", ledger->check().c_str());
}

TEST(PieceLedgerDeathTest, EachWalkerEndsThePiecesOfItsOwnShard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct Case {
    const char* what;
    bool posted;
    const char* verdict;
  } cases[] = {
      {"B runs the reading A posted: the piece stays A's", true,
       "verdict [Index file in.bam.bai does not lead to every record of data file in.bam: it leads the reading of "
       "chr1:1-50 to byte 20, past a record at byte 10 that reaches into it"},
      {"B takes the reader over: A's leave passes it by", false, "verdict []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In a child process, where an alarm ends a walker that never leaves its shard.
    EXPECT_EXIT((alarm(20), twoWalkers(c.posted), _exit(0)), testing::ExitedWithCode(0), testing::HasSubstr(c.verdict));
  }
}

}  // namespace
