// VCFCache: region reader of an indexed VCF input (tabix over bgzip, or a linear ".idx" over a
// plain file). A cache holds a sliding window of raw data lines of one contig, split in place
// into columns, and loads further lines as the window moves forward. One cache opens the file;
// every worker thread takes its own copy, which shares the index.
//
// The index says where to begin, never what is read: a reader moves through it once for each
// piece of the run's work (and again only where its window moves back), then reads on in file
// order to the end of the contig's records, past where the index says they end when they go on.
// Each reader follows its pieces (pieceledger), so that a run fails where an index led a piece
// past records rather than giving fewer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/contig.h"
#include "readdata/genomeindex.h"
#include "readdata/indexcoverage.h"
#include "readdata/pieceledger.h"

class IOHandle;
class VCFHeader;

class VCFCache {
 public:
  // One data line. The first nine TABs are replaced by NULs, so CHROM and each column up to
  // FORMAT are NUL-terminated; the first sample column runs to the end of the line with the
  // further sample columns still separated by TABs.
  struct Record {
    enum Column { kId, kRef, kAlt, kQual, kFilter, kInfo, kFormat, kSample, kColumns };

    char* line;      // CHROM first
    uint32_t start;  // POS - 1
    uint32_t end;    // INFO END when present (1-based last = 0-based exclusive), else
                     // start + length of REF
    // Offsets from `line` of ID, REF, ALT, QUAL, FILTER, INFO, FORMAT and the first sample
    // column; a column that the line lacks points at the line's terminating NUL. 32 bits wide so
    // that long INFO columns (or long sites-only lines) are no limit of their own.
    int32_t offsets[kColumns];
    int32_t columns;  // columns present, CHROM to the first sample (so at most 2 + kColumns)
    // Where the line lies in file order (the reader's own numbering), where the pieces a reader
    // follows may need it (it reaches past the piece read); -1 elsewhere.
    int64_t place;

    // Why parse refused a line (0 when it did not).
    enum ParseError { kNoPosition = -1, kBadPos = -2, kBadEnd = -3, kEndBeforePos = -4 };

    // Splits `text` in place and fills the record; 0, or a ParseError: kNoPosition when the line
    // has fewer than two TABs (no CHROM and POS), kBadPos / kBadEnd when POS or an INFO END is
    // no position from 1 to kMaxPosition, kEndBeforePos when END < POS. With `infoEnd` false an
    // END key in INFO is not looked for.
    int parse(char* text, bool infoEnd = true);
    // The cause of a ParseError, for messages.
    static const char* errorText(int error);
  };

  // Positions beyond this do not fit the reads' coordinates, and starts and ends stay clear of
  // wrapping in 32 bits.
  static constexpr uint32_t kMaxPosition = 0x7fffffff;

  // A storage block of lines, followed in memory by `capacity` bytes for them.
  struct RecordBlock {
    RecordBlock* next;
    int32_t used;       // bytes of lines stored
    int32_t capacity;   // bytes available for lines; at most capacity - 1 are used
    uint32_t minStart;  // smallest record start stored; all bits set when none
    uint32_t maxEnd;    // largest record end stored; 0 when none
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };

  static constexpr int32_t kDefaultBlockSize = 16384;
  // Default blocks are the only ones recycled through the thread's free list.
  static constexpr int32_t kDefaultCapacity = kDefaultBlockSize - 24;
  // Block sizes stay within int32 whatever limit the environment sets.
  static constexpr int32_t kMaxBlockSize = 1 << 30;

  // How a reader takes the file: whole, when a part of a --shard split (a file that carries a
  // part record) is refused, naming the join that makes the whole file; or as one of the parts
  // of a split that the reader takes together.
  enum Reading { kWholeFile, kPartOfSplit };
  // Opens the file and its index, and checks the index whole; throws std::runtime_error.
  // `option` (as "--dbsnp"), when given, names the input in the refusal of a stream.
  explicit VCFCache(const char* path, Reading reading = kWholeFile, const char* option = nullptr);
  // Refuses, with std::runtime_error naming `option` when given, an input that is a stream
  // (standard input, a pipe, any file that is not a regular file): its records are fetched by
  // region through an index, so it must be a file. The constructor calls it; a caller that reads
  // the file itself first calls it before.
  static void requireFile(const std::string& path, const char* option = nullptr);
  // A copy for another thread: same path and index (shared, so the master must outlive the
  // copy), a reading handle of its own, no contig, an empty window. Throws std::runtime_error
  // when the file cannot be opened again.
  VCFCache(const VCFCache& master);
  VCFCache& operator=(const VCFCache&) = delete;
  ~VCFCache();

  // Selects the contig; a contig other than the current one empties the window.
  void setContig(const char* name);
  // Moves the window to `start` and loads records overlapping at least up to `end`. Record
  // pointers handed out before stay valid until the next advance or setContig.
  void advance(uint32_t start, uint32_t end);
  // Whether advance(start, end) may read the file: false only where it certainly reads nothing
  // (the window holds that far already, the contig's records ended where this reader stands, or
  // the index lists nothing there), so that a caller keeps such a read on its own thread rather
  // than handing it to another. Asks the index; moves nothing.
  bool mayRead(uint32_t start, uint32_t end);
  // Appends, in file order, the cached records with end > start, up to the first record that
  // starts at or after `end`. Ranges are to lie inside the advanced window.
  void getRecords(uint32_t start, uint32_t end, std::vector<const Record*>& out) const;
  // Lines are stored in blocks of at least this many bytes (rounded up to a power of two);
  // only while the cache holds no block.
  void setCacheBlockSize(size_t size);
  // From now on holds between advances only the lines of its window, in small blocks, and a
  // few kilobytes of the file read ahead: for callers that keep a cache per input per thread,
  // so that their memory does not multiply. A load that goes past the read-ahead inflates the
  // file's block again. Only while the cache holds no block; copies made afterwards take the
  // small blocks but are compact only when asked.
  void setCompact();
  static constexpr int32_t kCompactBlockSize = 2048;
  static constexpr size_t kCompactReadAhead = 4096;
  // For files whose INFO column holds free text that may look like keys (the read names of
  // duplicate-marking score records): records then end at start + length of REF, whatever
  // INFO says. Copies made afterwards inherit the setting.
  void ignoreInfoEnd() { infoEnd = false; }
  // Refuses data lines with fewer than `count` columns (CHROM and POS included: 8 for a sites
  // file, 9 + n for n samples) or, from 4 on, an empty REF. Copies made afterwards inherit it.
  void requireColumns(int count) { minColumns = count; }
  // Refuses data lines whose column count differs from the #CHROM line's (when the header has
  // one): for readers that use the sample columns, or must not count a shifted record.
  // Copies made afterwards inherit it.
  void requireHeaderColumns() {
    if (headerColumns > 0) minColumns = exactColumns = headerColumns;
  }

  // Refuses data lines whose REF is not a string of bases (ACGTN) or whose ALT holds anything
  // but such strings, '*', or symbolic <...> alleles ('.' for none): for readers that take the
  // alleles as given. Copies made afterwards inherit it.
  void requireBaseAlleles() { baseAlleles = true; }

  // The header, read without moving the reading position.
  void readHeader(VCFHeader& out);
  // The header into `out` and the first data line into `buffer`, whose first bytes then hold
  // the returned record; null when the file has no data line. The position is kept.
  const Record* readFirstRecord(VCFHeader& out, std::vector<char>& buffer);
  // The header's contig lines against the reference; false after a message on stderr.
  bool checkContigs(const std::vector<Contig>& contigs, const std::map<std::string, int>& byName,
                    bool strict);
  bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& contigs,
                          const std::map<std::string, int>& byName, bool strict) const;

  // The longest data line the readers accept, read from MAX_VCF_RECORD_SIZE by the first
  // construction in the process.
  static uint64_t maxRecordSize();
  // A decimal number with an optional K, M or G (either case, powers of 1024); anything else,
  // zero, or an absent text gives 16 MiB.
  static uint64_t parseRecordSizeLimit(const char* text);

 private:
  void load(uint32_t from, uint32_t to);
  // Where advance's load from `from` for a window up to `end` stops: 2000 bases on at least.
  static uint32_t loadEnd(uint32_t from, uint32_t end);
  // Reads one line into `buf` (up to `room` bytes, through the newline); keeps reading across
  // short reads, so only the end of the data stops a line early.
  ssize_t readLine(char* buf, size_t room);
  // As readLine, but passes over what of the line does not fit, so that the file stands after the
  // line however long it is: for looks at a line's first columns. The bytes kept.
  ssize_t readLineHead(char* buf, size_t room);
  void seekTo(int64_t offset);
  [[noreturn]] void readFailed();
  // Parses a data line stored at `text` (its newline gone), refusing what the file may not hold.
  void parseLine(Record& rec, char* text);
  [[noreturn]] void refuse(const char* cause, const char* line, const char* pos);
  // What every copy of one opened file shares: where its records begin, the ledger of the pieces
  // its readers read in a run, and the file's contigs numbered in file order.
  struct Shared {
    indexcoverage::Indexed files;
    bool bgzf = false;
    int64_t dataStart = 0;  // where the header ends
    std::map<std::string, int32_t> numbers;
    std::shared_ptr<pieceledger::PieceLedger> ledger;
    // Every place past the header the index may send a reader to, in file order: a reader that
    // reads through one judges it as a reader sent there would, so that whether a run refuses
    // the index does not hang on its cuts.
    std::vector<int64_t> places;
  };

  // Checks that the index leads to a data line of the contig it names, and that it covers the
  // data (nothing but blank lines and comments past the last record it lists); throws otherwise.
  void checkIndex(int64_t dataStart);
  // Refuses a .tbi whose preset is not tabix's vcf one, and a .idx that lists records of a contig
  // the file's header does not declare (or, without contig lines, its own dictionary does not
  // hold); throws std::runtime_error.
  void checkIndexKind(const VCFHeader& header) const;
  // Numbers the contigs in file order, opens the file's ledger and tells it the first record,
  // read from where the file stands; the refusal of an index that does not list its contig, or "".
  std::string followPieces(Shared& shared);
  // Whether a record line follows `offset` before the end of the data (lines that begin with '#'
  // and blank lines are none, however many).
  bool recordAhead(int64_t offset);
  // Throws std::runtime_error: the index and the file disagree where the index puts the first
  // record of `contig`; `cause` says what lies there.
  [[noreturn]] void indexMismatch(const std::string& contig, const std::string& cause);
  // "line N" of the line that begins at `offset`, or "the end of the file".
  std::string lineAt(int64_t offset);
  // The place in the data where reading for the records overlapping [from, to) begins; false
  // when the index lists none.
  bool placeFor(uint32_t from, uint32_t to, int64_t& at);
  // placeFor the followed piece's region, told to the piece: the index is held to where it leads a
  // read of the piece, whether this reader goes there or reads on into it.
  bool leadPiece(int64_t& at);
  // Refuses, naming the index as damaged, a place `at` it gave for records of contig `of` (null:
  // the first contig whose index gives it) that
  // begins no line of the data (read from there, a record's tail would be blamed on the data
  // file), or, in a BGZF file, that names no block or lies past its block's data. `lineStart` is
  // where the line that holds `at` (strictly after its start) begins, read through by this reader;
  // -1 for a place a reader is sent to. A block whose data are damaged is the data file's fault.
  // Leaves the file anywhere.
  void requirePlace(int64_t at, const std::string* of, int64_t lineStart);
  // Judges the places of the index that lie inside the line just read from `lineStart`, whose end
  // the file stands at, and leaves the file there.
  void passPlaces(int64_t lineStart);
  // Begins a piece when the calling thread works on a shard of the current contig that this
  // reader has not begun one in. A reader that stands in the contig's records reads on into
  // the piece, which first meets the records it holds already, and still tells the piece where
  // the index would lead it.
  void followShard();
  // A line of another contig than the current one met while reading on, at `lineStart` (its
  // place `place`): the end of the contig's records, noted in contigEnd, or a refusal when the
  // index says the contig's records go on past it or does not know its contig.
  void otherContig(const char* text, int64_t lineStart, int64_t place);
  // Where the line that began at `lineStart`, just read, lies in file order: the same number for
  // every reader however it came there (a BGZF position is told the same by all only once the
  // line is read, as the place of its last byte).
  int64_t placeOf(int64_t lineStart);

  void shrinkFileBuffers();

  RecordBlock* allocBlock();
  void releaseBlock(RecordBlock* block);
  void releaseBlocks();

  // Memory of one size that a compact cache let go, kept for its next load. The owner of a
  // compact cache hands its reads to whichever thread is free, and memory freed on one thread
  // and taken again on another comes from that thread's allocator arena: each arena would grow
  // to hold a window of every input it ever read, in fresh pages that cost a fault each. Kept
  // here, a window's memory is taken once; what the window no longer needs is given back after
  // each advance (trim). Off for other caches, which pass everything to the allocator.
  class Spares {
   public:
    explicit Spares(void (*release)(void*)) : release_(release) {}
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;
    ~Spares() { trim(0); }
    // A kept chunk of `bytes`, or nullptr; chunks of another size kept before are given back.
    void* take(size_t bytes);
    // Keeps `p`, of `bytes`, unless off or holding chunks of another size: false when the
    // caller is to give it back itself.
    bool keep(void* p, size_t bytes);
    // Gives back kept chunks until they hold at most `bytes`.
    void trim(size_t bytes);
    bool on = false;

   private:
    struct Chunk {
      Chunk* next;
    };
    void (*release_)(void*);
    Chunk* head_ = nullptr;
    size_t count_ = 0;
    size_t size_ = 0;  // of each kept chunk
  };
  // The records' allocator: their deque's nodes go through the cache's Spares.
  template <class T>
  struct SpareAllocator {
    using value_type = T;
    Spares* spares;
    explicit SpareAllocator(Spares* s) noexcept : spares(s) {}
    template <class U>
    SpareAllocator(const SpareAllocator<U>& other) noexcept : spares(other.spares) {}
    T* allocate(size_t n) {
      if (void* p = spares->take(n * sizeof(T))) return static_cast<T*>(p);
      return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
      if (!spares->keep(p, n * sizeof(T))) std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const SpareAllocator<U>& other) const noexcept {
      return spares == other.spares;
    }
    template <class U>
    bool operator!=(const SpareAllocator<U>& other) const noexcept {
      return spares != other.spares;
    }
  };

  std::string path;
  GenomeIndex* index = nullptr;
  std::unique_ptr<IOHandle> file;
  bool sharedIndex = false;
  GenomeIndex::ContigIndex* contig = nullptr;
  uint32_t windowStart = 0;
  uint32_t loadedEnd = 0;
  // Declared before the records and blocks they serve, so that they are given back last.
  Spares blockSpares{[](void* p) { free(p); }};
  Spares nodeSpares{[](void* p) { ::operator delete(p); }};
  std::deque<Record, SpareAllocator<Record>> records{SpareAllocator<Record>(&nodeSpares)};
  RecordBlock* blockHead = nullptr;
  RecordBlock* blockTail = nullptr;
  int32_t blockCount = 0;
  int32_t blockSize = 0;  // 0: default blocks from the thread's free list
  bool infoEnd = true;    // records take their end from an END key in INFO
  bool compact = false;   // setCompact
  int minColumns = 2;
  bool baseAlleles = false;
  int exactColumns = 0;   // 0: more columns than minColumns are allowed
  int headerColumns = 0;  // declared by the #CHROM line; 0 without one
  // Start of the last data line read by a load, which the next line must not precede.
  uint32_t lastStart = 0;
  // The file stands right after every line read since the last move through the index, so a
  // load that goes forward reads straight on instead of asking the index.
  bool streamOn = false;
  bool contigDone = false;  // reading on met the end of the contig's records
  size_t placeNext = 0;     // while streamOn: the first of shared->places past the lines read
  pieceledger::Place contigEnd;  // where: the next contig's first line, or the end of the data
  std::vector<GenomeIndex::ContigIndex::Chunk> chunks;  // reused by every load

  std::shared_ptr<const Shared> shared;
  std::string contigName;    // as given to setContig
  int32_t contigNumber = -1;  // in the file's numbering; -1: a contig the file does not know
  // The piece of the walker's shard this reader follows: begun idle, then asked of the index
  // once (kReading, or kListedNothing when the index lists nothing for it).
  enum PieceState { kNoPiece, kToAsk, kReading, kListedNothing };
  PieceState pieceState = kNoPiece;
  int32_t pieceContig = -1;
  uint32_t pieceStart = 0, pieceEnd = 0;  // pieceEnd: UINT32_MAX when the piece runs to the contig's end
  bool readOnDue = false;  // the piece reads on from a piece before: told with its first record
  pieceledger::PieceTracker tracker;
  // Notes a record (or the end of the contig's records) met while reading on in a followed piece.
  void meet(int64_t place, pieceledger::Key key, int64_t end) {
    if (readOnDue) {
      tracker.readOn();
      readOnDue = false;
    }
    tracker.met(place, key, end);
  }
};

// A site resource (dbSNP, COSMIC, a panel of normals): a VCF with its eight fixed columns and
// as many as its header declares, as a record with a column dropped would match with shifted
// alleles. A file that cannot be read throws std::runtime_error "<owner>: <cause>".
std::unique_ptr<VCFCache> openSiteResource(const std::string& owner, const std::string& path,
                                           const char* option = nullptr);
