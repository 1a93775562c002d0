// What the record of a part of a --shard split (partrecord) holds of the options that made it:
// one list for the driver's options and for those of every algorithm that writes parts. Every
// option that can change the bytes of a part is in its record, so that the join refuses parts
// made otherwise; the list names the options left out and why (partrecord::OptionRoles), and
// the files that are compared by identity. Each algorithm that writes parts takes its roles from
// here when it parses its options again for its record, and a test walks every row of every
// such table against this list.
#pragma once

#include <string>
#include <vector>

#include "readdata/partrecord.h"

struct OptionDesc;

namespace partoptions {

// The algorithms that write parts, in name order.
std::vector<std::string> algorithms();
// The roles of the options of `algorithm`'s table. Throws std::logic_error for an algorithm
// that writes no parts.
const partrecord::OptionRoles& of(const std::string& algorithm);
// The roles of the driver's options.
const partrecord::OptionRoles& driver();

// The driver's options of argv[1, optionsEnd) as a record holds them (partrecord::parsedOptions
// through the driver's `table`), with the table of each --read_filter by its content,
// --shard_param once as `shardParam` ("SIZE/STEP", the sizes the run took from it), and
// --cram_read_options once as "decode_md=0" where the run decodes `cramInputs` so (the one
// setting that changes a read), else not at all.
std::vector<partrecord::Option> driverOptions(const OptionDesc* table, int optionsEnd, char** argv,
                                              const std::string& shardParam, bool cramInputs);
// Of the run's driver options, those that can change the parts of `algorithm`: --skip_no_coor
// only where it reads the reads without coordinates (`readsUnmapped`), --shard_param only where
// its output depends on the traversal step (LocusCollector's read index).
std::vector<partrecord::Option> forAlgorithm(const std::vector<partrecord::Option>& driverOptions,
                                             const std::string& algorithm, bool readsUnmapped);

}  // namespace partoptions
