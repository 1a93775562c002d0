#include "readdata/mergedheader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/samheader.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Cuts the text after a header line's type at tabs. "KEY:VALUE" splits at the first colon, a
// field without colon is a key with an empty value, a repeated key keeps its last value, and
// nothing is trimmed: attribute maps are compared exactly as written.
void parseFields(std::string_view rest, Fields& out) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t tab = rest.find('\t', pos);
    std::string_view field = rest.substr(pos, tab == std::string_view::npos ? tab : tab - pos);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
      out[std::string(field)].clear();
    } else {
      out[std::string(field.substr(0, colon))] = std::string(field.substr(colon + 1));
    }
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
}

const std::string* findField(const Fields& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

// The header text as far as it is text: a text shorter than textLen ends at its first NUL.
std::string_view headerText(const BamHeader* h) {
  if (!h->text || h->textLen <= 0) return {};
  return std::string_view(h->text, strnlen(h->text, static_cast<size_t>(h->textLen)));
}

// How input `in` is mended when it is not marked as sorted by coordinate: sorted anew, which
// also writes @HD with SO:coordinate, and indexed.
std::string sortFix(const BAMHandle& in) {
  const bool cram = in.type == "CRAM";
  const std::string copy = cram ? "SORTED.cram" : "SORTED.bam";
  return "the run reads its reads by position; sort it with `samtools sort " +
         std::string(cram ? "--reference REF.fa " : "") + "-o " + copy + " " + in.path + " && samtools index " + copy +
         "`";
}

// How input `in`, some of whose read groups have no SM field, is mended: the field added to
// their @RG lines.
std::string sampleFix(const BAMHandle& in) {
  const std::string fixed = in.type == "CRAM" ? "FIXED.cram" : "FIXED.bam";
  return in.path + ": every read group needs an SM tag, the sample its reads come from; add it with `samtools view -H " +
         in.path + " | sed '/^@RG/{/\\tSM:/!s/$/\\tSM:SAMPLE/}' > header.sam && samtools reheader header.sam " +
         in.path + " > " + fixed + " && samtools index " + fixed + "` (SAMPLE: the sample's name)";
}

// Who defines one read-group ID, and whether any definition disagrees with the first.
struct IdDefinitions {
  std::vector<const std::string*> paths;  // input paths in input order
  int conflicts = 0;
  int32_t first = -1;  // readGroups entry of the first definition
  std::string firstLine, conflictLine;  // the @RG lines of the first definition and of the first other one
  const std::string* conflictPath = nullptr;
};

// The value of field `key` in the text of a header line after its type; empty when absent.
std::string_view lineField(std::string_view rest, std::string_view key, bool* found) {
  *found = false;
  size_t pos = 0;
  for (;;) {
    size_t tab = rest.find('\t', pos);
    std::string_view field = rest.substr(pos, tab == std::string_view::npos ? tab : tab - pos);
    if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == ':') {
      *found = true;
      return field.substr(key.size() + 1);
    }
    if (tab == std::string_view::npos) return {};
    pos = tab + 1;
  }
}

// The line with the values of its ID and PP fields replaced through `renamed`.
std::string renamePgLine(std::string_view line, const std::map<std::string, std::string>& renamed) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t tab = line.find('\t', pos);
    std::string_view field = line.substr(pos, tab == std::string_view::npos ? tab : tab - pos);
    if (pos > 0) out += '\t';
    if (pos > 0 && field.size() > 3 && (field.substr(0, 3) == "ID:" || field.substr(0, 3) == "PP:")) {
      auto it = renamed.find(std::string(field.substr(3)));
      if (it != renamed.end()) {
        out.append(field.substr(0, 3));
        out += it->second;
      } else {
        out.append(field);
      }
    } else {
      out.append(field);
    }
    if (tab == std::string_view::npos) return out;
    pos = tab + 1;
  }
}

// FNV-1a over the text and a counter: the suffix that makes a clashing @PG ID unique.
std::string idSuffix(std::string_view text, uint32_t attempt) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  for (int k = 0; k < 4; ++k) h = (h ^ ((attempt >> (8 * k)) & 0xFF)) * 16777619u;
  char buf[16];
  snprintf(buf, sizeof buf, "-%08X", h);
  return buf;
}

}  // namespace

void MergedHeader::keepSqExtras(std::string_view rest) {
  bool found = false;
  const std::string sn(lineField(rest, "SN", &found));
  if (!found || sqExtras.count(sn)) return;
  std::string extras;
  size_t pos = 0;
  for (;;) {
    size_t tab = rest.find('\t', pos);
    std::string_view field = rest.substr(pos, tab == std::string_view::npos ? tab : tab - pos);
    const std::string_view key = field.substr(0, 3);
    if (!field.empty() && key != "SN:" && key != "LN:" && key != "M5:") {
      if (!extras.empty()) extras += '\t';
      extras.append(field);
    }
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  if (!extras.empty()) sqExtras.emplace(sn, std::move(extras));
}

void MergedHeader::mergePgLines(const std::vector<std::string_view>& lines) {
  std::map<std::string, std::string> renamed;  // this input's clashing IDs -> new IDs
  auto idOf = [](std::string_view line, std::string* id) {
    bool found = false;
    std::string_view rest = line.substr(std::min(line.size(), size_t(4)));
    *id = std::string(lineField(rest, "ID", &found));
    return found;
  };
  auto ppOf = [](std::string_view line) {
    bool found = false;
    std::string_view rest = line.substr(std::min(line.size(), size_t(4)));
    return std::string(lineField(rest, "PP", &found));
  };
  std::map<std::string, bool> used;  // IDs of the lines kept so far
  for (const std::string& l : pgLines) {
    std::string id;
    if (idOf(l, &id)) used[id] = true;
  }
  // A line identical to a kept one is the same program run only when its whole chain in this
  // input is shared too: the lines it follows and the lines that follow it. Otherwise the
  // input keeps its own copy, renamed, so that its later programs do not hang off another
  // input's history.
  const size_t n = lines.size();
  std::vector<std::string> ids(n), pps(n);
  std::vector<bool> shared(n, false);
  for (size_t k = 0; k < n; ++k) {
    idOf(lines[k], &ids[k]);
    pps[k] = ppOf(lines[k]);
    shared[k] = std::find(pgLines.begin(), pgLines.end(), lines[k]) != pgLines.end();
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < n; ++k) {
      if (!shared[k]) continue;
      for (size_t j = 0; j < n; ++j) {
        if (shared[j]) continue;
        const bool parent = !pps[k].empty() && ids[j] == pps[k];
        const bool child = !ids[k].empty() && pps[j] == ids[k];
        if (parent || child) {
          shared[k] = false;
          changed = true;
          break;
        }
      }
    }
  }
  for (size_t k = 0; k < n; ++k) {
    if (shared[k]) continue;
    std::string id;
    if (!idOf(lines[k], &id)) continue;
    if (used.count(id)) {
      std::string fresh;
      for (uint32_t attempt = 0;; ++attempt) {
        fresh = id + idSuffix(lines[k], attempt);
        if (!used.count(fresh)) break;
      }
      renamed[id] = fresh;
      id = fresh;
    }
    used[id] = true;
  }
  for (size_t k = 0; k < n; ++k) {
    if (!shared[k]) pgLines.push_back(renamed.empty() ? std::string(lines[k]) : renamePgLine(lines[k], renamed));
  }
}

MergedHeader::MergedHeader(const std::vector<BAMHandle*>& handles) : inputs(handles) {
  bool failed = false;
  const size_t n = inputs.size();
  std::vector<const BamHeader*> headers(n, nullptr);

  // Contigs, merged by name in order of first appearance.
  for (size_t i = 0; i < n; ++i) {
    BAMHandle* in = inputs[i];
    if (!in->header) in->readHeader();
    if (!in->header) {
      fprintf(stderr, "Cannot read header from BAM file %s\n", in->path.c_str());
      failed = true;
      continue;
    }
    const BamHeader* h = headers[i] = in->header;
    for (int32_t j = 0; j < h->nTargets; ++j) {
      auto found = contigIndex.find(std::string_view(h->targetName[j]));
      if (found == contigIndex.end()) {
        auto it = contigIndex.emplace(h->targetName[j], static_cast<int32_t>(contigs.size())).first;
        contigs.push_back(Contig{it->first.c_str(), 0, h->targetLen[j]});
      } else if (contigs[found->second].length != h->targetLen[j]) {
        fprintf(stderr, "Incompatible contig length (%s) among input BAM files\n", h->targetName[j]);
        failed = true;
      }
    }
  }

  inputTids.resize(n);
  inputContigNames.resize(n);
  for (size_t i = 0; i < n; ++i) {
    inputTids[i].assign(contigs.size(), -1);
    const BamHeader* h = headers[i];
    if (!h) continue;
    inputContigNames[i].resize(h->nTargets > 0 ? h->nTargets : 0);
    for (int32_t j = 0; j < h->nTargets; ++j) {
      auto it = contigIndex.find(std::string_view(h->targetName[j]));
      inputTids[i][it->second] = j;
      inputContigNames[i][j] = it->first.c_str();
    }
  }

  inputReadGroups.resize(n);
  coLinesByInput.resize(n);
  std::map<std::string, IdDefinitions> definitions;
  Fields fields;
  for (size_t i = 0; i < n; ++i) {
    const BamHeader* h = headers[i];
    if (!h) continue;
    const char* path = inputs[i]->path.c_str();
    bool hasHD = false;
    bool hasRG = false;
    bool withoutSample = false;  // a read group has no SM
    std::vector<std::string_view> inputPgLines;
    std::string_view text = headerText(h);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      if (line.empty() || line[0] != '@') continue;
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string_view type = line.substr(1, tab - 1);
      std::string_view rest = line.substr(tab + 1);

      if (type == "CO") {
        coLines.emplace_back(line);
        coLinesByInput[i].emplace_back(line);
      } else if (type == "PG") {
        inputPgLines.push_back(line);
      } else if (type == "HD") {
        hasHD = true;
        parseFields(rest, fields);
        const std::string* vn = findField(fields, "VN");
        if (vn && samVersionBelow(hdVersion, *vn)) hdVersion = *vn;
        const std::string* so = findField(fields, "SO");
        if (!so || *so != "coordinate") {
          const std::string says = so ? "says SO:" + *so : std::string("has no SO field");
          fprintf(stderr, "BAM file %s is not sorted by coordinate: its @HD line %s, and %s\n", path, says.c_str(),
                  sortFix(*inputs[i]).c_str());
          failed = true;
        }
      } else if (type == "SQ") {
        keepSqExtras(rest);
        parseFields(rest, fields);
        const std::string* m5 = findField(fields, "M5");
        if (!m5) continue;
        const std::string* sn = findField(fields, "SN");
        if (!sn) {
          fprintf(stderr, "BAM file %s does not have SN at one @SQ line\n", path);
          failed = true;
          continue;
        }
        if (inputs[i]->type == "CRAM") cramMd5Inputs.emplace(*sn, static_cast<int32_t>(i));
        auto stored = md5s.emplace(*sn, *m5).first;
        if (stored->second != *m5) {
          fprintf(stderr, "BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n",
                  path, sn->c_str(), m5->c_str(), stored->second.c_str());
          failed = true;
        }
      } else if (type == "RG") {
        hasRG = true;
        parseFields(rest, fields);
        const std::string* id = findField(fields, "ID");
        if (!id) {
          fprintf(stderr, "Readgroup from %s does not have ID", path);
          failed = true;
          continue;
        }
        auto& groups = inputReadGroups[i];
        if (groups.find(*id) != groups.end()) {
          fprintf(stderr, "Readgroup %s occurred more than once in BAM file %s\n", id->c_str(), path);
          failed = true;
          continue;
        }
        const int32_t index = static_cast<int32_t>(readGroups.size());
        auto idKey = groups.emplace(*id, index).first;
        readGroups.emplace_back();
        ReadGroupInfo& rg = readGroups.back();
        rg.id = idKey->first.c_str();
        rg.attributes = fields;
        rg.index = index;
        if (const std::string* sm = findField(rg.attributes, "SM")) {
          auto s = sampleIndex.emplace(*sm, static_cast<int32_t>(samples.size()));
          if (s.second) samples.push_back(s.first->first.c_str());
          rg.sample = s.first->first.c_str();
          rg.sampleIndex = s.first->second;
        } else {
          fprintf(stderr, "Readgroup %s from BAM file %s has no SM tag\n", rg.id, path);
          withoutSample = true;
          failed = true;
        }
        if (const std::string* v = findField(rg.attributes, "PL")) rg.platform = v->c_str();
        if (const std::string* v = findField(rg.attributes, "CN")) rg.center = v->c_str();
        if (const std::string* v = findField(rg.attributes, "LB")) rg.library = v->c_str();

        IdDefinitions& def = definitions[idKey->first];
        def.paths.push_back(&inputs[i]->path);
        if (def.first < 0) {
          def.first = index;
          def.firstLine = line;
          rgLines.emplace_back(line);
        } else if (readGroups[def.first].attributes != rg.attributes) {
          if (def.conflicts++ == 0) {
            def.conflictLine = line;
            def.conflictPath = &inputs[i]->path;
          }
        }
      }
    }
    mergePgLines(inputPgLines);
    if (withoutSample) fprintf(stderr, "%s\n", sampleFix(*inputs[i]).c_str());
    if (!hasHD) {
      fprintf(stderr, "The header line (@HD) is missing in BAM file %s: it says how the file is sorted, and %s\n", path,
              sortFix(*inputs[i]).c_str());
      failed = true;
    }
    if (!hasRG) {
      fprintf(stderr,
              "There is no readgroup (@RG) in BAM file %s: every read must belong to a read group, whose SM names its "
              "sample; add one with `samtools addreplacerg -r '@RG\\tID:ID\\tSM:SAMPLE' -o FIXED.bam %s`\n",
              path, path);
      failed = true;
    }
  }

  // One ID of different groups in two inputs: their reads would be counted as one group's. An
  // input error found at set-up, whose fix is to rename one of them.
  std::string conflict;
  for (const auto& [id, def] : definitions) {
    if (def.conflicts == 0) continue;
    const std::string& first = *def.paths.front();
    const std::string& other = *def.conflictPath;
    std::string msg = "Read group " + id + " is defined differently in " + first + " (" + def.firstLine + ") and " +
                      other + " (" + def.conflictLine + "): the reads of both would be taken for one group";
    for (char& c : msg) c = c == '\t' ? ' ' : c;
    // The @RG line and the reads' RG tags renamed alike; the ID taken literally by sed.
    std::string literal;
    for (char c : id) {
      if (std::strchr(".*[]^$\\/&", c)) literal += '\\';
      literal += c;
    }
    msg += "; give the read group of " + other + " an ID of its own: `samtools view -h " + other +
           " | sed -e 's/^\\(@RG.*\\tID:\\)" + literal + "\\(\\t\\|$\\)/\\1" + literal +
           "-2\\2/' -e 's/\\tRG:Z:" + literal + "\\(\\t\\|$\\)/\\tRG:Z:" + literal +
           "-2\\1/' | samtools view -b -o FIXED.bam - && samtools index FIXED.bam`, and give FIXED.bam";
    if (failed) {
      // Among other problems, each conflict is one line of the list, with every input of the ID.
      std::string line = "Readgroup " + id + " with different attributes is present in multiple bam files:  ";
      for (size_t k = 0; k < def.paths.size(); ++k) line += (k ? ", " : "") + *def.paths[k];
      fprintf(stderr, "%s.\n", line.c_str());
    } else if (conflict.empty()) {
      conflict = msg;
    } else {
      conflict += "; read group " + id + " is defined differently too";
    }
  }

  if (failed) throw std::runtime_error("Invalid input BAM files");
  if (!conflict.empty()) throw std::invalid_argument(conflict);
}

int sortContigsByReference(std::vector<Contig>& contigs, const std::vector<Contig>& reference) {
  // A name listed twice in the reference keeps its later position.
  std::map<std::string_view, size_t> position;
  for (size_t k = 0; k < reference.size(); ++k) position[reference[k].name] = k;

  std::vector<const Contig*> filed(reference.size(), nullptr);
  bool failed = false;
  for (const Contig& c : contigs) {
    auto it = position.find(c.name);
    if (it == position.end()) {
      fprintf(stderr, "Contig %s from the bam files is not present in the reference\n", c.name);
      failed = true;
      continue;
    }
    const Contig& r = reference[it->second];
    if (r.start != c.start || r.length != c.length) {
      fprintf(stderr, "Contig %s has different size in the bam files than in the reference\n", c.name);
      failed = true;
      continue;
    }
    filed[it->second] = &c;
  }
  if (failed) return -1;

  std::vector<Contig> sorted;
  sorted.reserve(contigs.size());
  for (const Contig* c : filed) {
    if (c) sorted.push_back(*c);
  }
  contigs.swap(sorted);
  return 0;
}

std::string MergedHeader::referenceMismatch(const std::vector<Contig>& reference,
                                            const std::string& referencePath) const {
  // A name listed twice in the reference counts at its later place, as sortContigsByReference
  // takes it.
  std::map<std::string_view, const Contig*> byName;
  for (const Contig& c : reference) byName[c.name] = &c;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const char* name : inputContigNames[i]) {
      const Contig& c = contigs[contigIndex.find(std::string_view(name))->second];
      auto it = byName.find(name);
      const std::string& path = inputs[i]->path;
      std::string how;
      if (it == byName.end()) {
        how = "Contig " + std::string(name) + " from the bam files is not present in the reference: " + path +
              " lists it, " + referencePath + " does not";
      } else if (it->second->start != c.start || it->second->length != c.length) {
        how = "Contig " + std::string(name) + " has different size in the bam files than in the reference: " +
              std::to_string(c.length) + " bases in " + path + ", " + std::to_string(it->second->length) + " in " +
              referencePath;
      } else {
        continue;
      }
      return how + "; the reads of " + path + " are aligned to another reference: give -r the reference they were "
             "aligned to (`samtools view -H " + path + "` lists its contigs), or align them to " + referencePath;
    }
  }
  return std::string();
}

std::string MergedHeader::contigOrderMismatch(const std::vector<Contig>& reference,
                                              const std::string& referencePath) const {
  // A name listed twice in the reference counts at its later place, as sortContigsByReference
  // takes it.
  std::map<std::string_view, size_t> position;
  for (size_t k = 0; k < reference.size(); ++k) position[reference[k].name] = k;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<const char*>& names = inputContigNames[i];
    const char* previous = nullptr;
    size_t previousAt = 0;
    for (const char* name : names) {
      auto it = position.find(name);
      if (it == position.end()) continue;
      if (previous && it->second < previousAt) {
        const std::string& path = inputs[i]->path;
        // Picard takes the order from a sequence dictionary, and a FASTA with only its .fai beside
        // it has none: the fix makes one rather than hoping for a .dict.
        return "The contigs of " + path + " are in another order than those of the reference " + referencePath +
               ": " + path + " lists " + previous + " before " + name + ", " + referencePath + " lists " + name +
               " first; the reads are walked in the reference's order: reorder them to it with `samtools dict " +
               referencePath + " -o REORDERED.dict && PicardCommandLine ReorderSam -I " + path +
               " -O REORDERED.bam -SD REORDERED.dict && samtools index REORDERED.bam` and give REORDERED.bam, or give "
               "-r the reference the reads were aligned to";
      }
      previous = name;
      previousAt = it->second;
    }
  }
  return std::string();
}

int MergedHeader::checkContigOrder(const std::vector<Contig>& reference) {
  // Everything is worked out on copies and committed only on success, so that a failed check
  // leaves the merged order in place.
  std::vector<Contig> sorted = contigs;
  if (sortContigsByReference(sorted, reference) < 0) return -1;

  // Merged names are unique and all present in the reference, so every old index gets a new one.
  std::vector<int32_t> newIndex(contigs.size(), -1);
  for (size_t k = 0; k < sorted.size(); ++k) {
    newIndex[contigIndex.find(std::string_view(sorted[k].name))->second] = static_cast<int32_t>(k);
  }

  int result = 0;
  std::vector<std::vector<int32_t>> tids(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    tids[i].assign(sorted.size(), -1);
    int32_t previous = -1;
    const std::vector<const char*>& names = inputContigNames[i];
    for (size_t j = 0; j < names.size(); ++j) {
      int32_t m = newIndex[contigIndex.find(std::string_view(names[j]))->second];
      tids[i][m] = static_cast<int32_t>(j);
      if (j > 0 && m < previous) {
        fprintf(stderr,
                "Contigs in bam file %s are not in the same order as the reference contigs. The "
                "input bam file need be sorted in the reference order.\n",
                inputs[i]->path.c_str());
        result = -1;
      }
      previous = m;
    }
  }
  if (result < 0) return result;

  contigs.swap(sorted);
  for (auto& entry : contigIndex) entry.second = newIndex[entry.second];
  inputTids.swap(tids);
  return 0;
}

ReadGroupInfo* MergedHeader::getReadGroup(const BamRecord* record, int input) {
  const uint8_t* type = bam_aux_find(record, "RG");
  if (!type) {
    throw std::runtime_error(std::string("Read (") + bam_qname(record) + " from " + inputs[input]->path +
                             ") has no readgroup: every read must carry an RG tag naming a read group of the header; "
                             "give the reads without one a read group with `samtools addreplacerg -m orphan_only -R "
                             "ID -o FIXED.bam " + inputs[input]->path + "`");
  }
  // Only a text tag has a NUL-terminated value inside the record; any other type is shown as
  // SAM text in the message and never matches an ID.
  const char* value = bam_aux_to_string(type);
  if (value) {
    const auto& groups = inputReadGroups[input];
    auto it = groups.find(std::string_view(value));
    if (it != groups.end()) return &readGroups[it->second];
  }
  std::string shown;
  if (value) {
    shown = value;
  } else {
    char buf[64];
    int len = bam_aux_format(buf, sizeof buf, type - 2);
    if (len > 5) shown.assign(buf + 5, std::min(static_cast<size_t>(len), sizeof buf - 1) - 5);
  }
  throw std::runtime_error(std::string("Read (") + bam_qname(record) + " from " + inputs[input]->path +
                           ") has a readgroup (" + shown + ") not present in the BAM header");
}
