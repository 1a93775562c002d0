/*
 * Answers mean-depth queries from binary files, one seek and one read per pileup name. Handles
 * stay open in the per-name caches between queries, and each returned DepthFile is a copy sharing
 * the cached FILE pointer. Closing therefore has to come after the last query: the entries stay in
 * the cache with a null file and are not reopened.
 */
#include "algo/onco/svdepth.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

DepthFile openPileupDepthFile(DepthCache& cache, const std::string& name, const std::string& contig) {
  auto it = cache.find(contig);
  if (it != cache.end()) return it->second;
  DepthFile d;
  std::string path = name + "_" + contig + ".bpu";
  d.file = fopen(path.c_str(), "rb");
  if (d.file) {
    struct stat st;
    if (fstat(fileno(d.file), &st) == 0 && st.st_size > 0)
      d.positions = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size) / 4, UINT32_MAX));
  }
  // A failed open is cached too, so a missing file is tried once per contig.
  cache[contig] = d;
  return d;
}

std::vector<float> averageDepth(std::vector<DepthCache>& caches, const std::vector<std::string>& names, int32_t a,
                                int32_t b, const std::string& contigA, const std::string& contigB) {
  std::vector<float> out(names.size(), -1.0f);
  if (contigA != contigB && contigB != "=") return out;
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  for (size_t i = 0; i < names.size() && i < caches.size(); ++i) {
    DepthFile d = openPileupDepthFile(caches[i], names[i], contigA);
    // From here 0 means no depth found, whereas -1 means the span was not measured.
    out[i] = 0;
    // 1-based positions lo .. hi - 1 that the file holds.
    int64_t from = std::max<int64_t>(lo, 1), to = std::min<int64_t>(hi, static_cast<int64_t>(d.positions) + 1);
    if (!d.file || hi <= lo || from >= to) continue;
    std::vector<uint8_t> buf(static_cast<size_t>(to - from) * 4);
    if (fseeko(d.file, static_cast<off_t>((from - 1) * 4), SEEK_SET) != 0 ||
        fread(buf.data(), 1, buf.size(), d.file) != buf.size())
      throw std::runtime_error("Failed to read depth file " + names[i] + "_" + contigA + ".bpu");
    double sum = 0;
    for (size_t k = 0; k < buf.size(); k += 4)
      sum += static_cast<uint32_t>(buf[k]) | static_cast<uint32_t>(buf[k + 1]) << 8 |
             static_cast<uint32_t>(buf[k + 2]) << 16 | static_cast<uint32_t>(buf[k + 3]) << 24;
    // Divides by the whole span, so positions the file lacks count as depth 0. For the span [0,
    // 80), positions 1 to 79 are summed and divided by 80.
    out[i] = static_cast<float>(sum / static_cast<double>(hi - lo));
  }
  return out;
}

std::vector<float> depthAround(std::vector<DepthCache>& caches, const std::vector<std::string>& names, int32_t p,
                               const std::string& contig) {
  return averageDepth(caches, names, std::max(p - 50, 0), p + 50, contig, contig);
}

void closeDepthCaches(std::vector<DepthCache>& caches) {
  for (DepthCache& cache : caches)
    for (auto& [contig, d] : cache)
      if (d.file) {
        fclose(d.file);
        d.file = nullptr;
      }
}
