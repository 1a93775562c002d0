#include "readdata/readtransform.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "algo/readproc/qualcaltable.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace {

constexpr std::array<int, 3> kNoTable = {-1, -1, -1};

}  // namespace

QualTransform::QualTransform(MergedHeader* h)
    : assignments(h ? h->readGroups.size() : 0, kNoTable), header(h) {}

void QualTransform::assignTables(const std::vector<QualCalTable*>& newTables, const std::vector<int>& flags,
                                 bool report) {
  // Every walker assigns the tables to its own copy of the header, quietly: the run's own
  // assignment has said what there is to say once.
  FILE* messages = report ? stderr : nullptr;
  tables = newTables;
  tableFlags = flags;
  // A table without its flag recalibrates everything, as a table of the qual_cal option does.
  tableFlags.resize(tables.size(), 0);
  const size_t groups = header ? header->readGroups.size() : 0;
  assignments.resize(groups, kNoTable);
  int errors = 0, applicable = 0;
  for (size_t i = 0; i < groups; ++i) {
    const ReadGroupInfo& g = header->readGroups[i];
    std::array<int, 3>& e = assignments[static_cast<size_t>(g.index)];
    e = kNoTable;
    // A read group without PL is left alone without a message.
    if (!g.id || !g.platform || tables.empty()) continue;
    const std::string id(g.id);
    for (size_t j = 0; j < tables.size(); ++j) {
      if (!tables[j] || tables[j]->findReadGroup(id) < 0) continue;
      if (e[0] >= 0) {
        if (messages) std::fprintf(messages, "Error: read group %s is in more than one QualCal tables\n", g.id);
        ++errors;
      }
      e[0] = static_cast<int>(j);  // the last table that knows the group wins
    }
    if (e[0] < 0) continue;
    const QualCalTable* t = tables[static_cast<size_t>(e[0])];
    e[1] = t->findReadGroup(id);
    e[2] = t->platformIndex(g.platform);
    if (e[2] < 0) {
      if (messages) std::fprintf(messages,
                   "Warning: read group %s has an unknown platform %s, quality correction will "
                   "not be applied\n",
                   g.id, g.platform);
      e[0] = e[1] = -1;
    } else {
      ++applicable;
    }
  }
  if (errors > 0) throw std::invalid_argument("Conflicting QualCal tables");
  if (applicable == 0 && messages) {
    std::string names, groupIds;
    for (const QualCalTable* t : tables) {
      if (t) names += (names.empty() ? "" : ", ") + t->path();
    }
    for (size_t i = 0; i < groups; ++i) {
      const ReadGroupInfo& g = header->readGroups[i];
      if (g.id) groupIds += std::string(groupIds.empty() ? "" : ", ") + g.id;
    }
    std::fprintf(messages,
                 "Warning: none of the QualCal tables is applicable to the input BAM files: no read group of the "
                 "inputs (%s) with a platform (PL) is in %s, so the base qualities are left as they are; give the "
                 "table that QualCal made from these reads\n",
                 groupIds.empty() ? "none" : groupIds.c_str(), names.c_str());
  }
}

int QualTransform::needsIndelTags(const ReadGroupInfo* rg) const {
  if (!rg || rg->index < 0 || static_cast<size_t>(rg->index) >= assignments.size()) return 0;
  int t = assignments[static_cast<size_t>(rg->index)][0];
  return t >= 0 && !(tableFlags[static_cast<size_t>(t)] & 1) ? 1 : 0;
}

Read* QualTransform::apply(Read* read) {
  const ReadGroupInfo* rg = static_cast<BAMRead*>(read)->readGroup;
  if (!rg || rg->index < 0 || static_cast<size_t>(rg->index) >= assignments.size()) return read;
  const std::array<int, 3>& e = assignments[static_cast<size_t>(rg->index)];
  if (e[0] < 0) return read;
  const QualCalTable* t = tables[static_cast<size_t>(e[0])];
  // A read stored without qualities keeps '*': a table recalibrates qualities, it does not
  // invent them.
  if (!t || !read->hasQuals()) return read;
  if (tableFlags[static_cast<size_t>(e[0])] & 1) {
    t->recalibrate(read, read->quals(), nullptr, nullptr, e.data());
  } else {
    read->addIndelQualTags();
    t->recalibrate(read, read->quals(), read->insertionQuals(), read->deletionQuals(), e.data());
  }
  return read;
}
