#include "algo/algo.h"

#include "readdata/intervallist.h"

#include "base/optionparser.h"
#include "base/runoutputs.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

void Algo::init() {
  const int m = ctx->mode;
  if (modeMask & (1u << (static_cast<uint32_t>(m) % 32))) return;
  static const char* const kModeNames[] = {"traversal", "sharded traversal", "non-traversal"};
  char buf[256];
  if (m >= 0 && m < 3) {
    snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), kModeNames[m]);
  } else {
    snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), m);
  }
  throw std::runtime_error(buf);
}

void Algo::Engine::begin() {
  windowStart = ctx->shard.start;
  windowEnd = ctx->shard.end;
}

std::string Algo::Engine::shardFileName(const runoutputs::Output& output) const {
  return output.part(ctx->shard.shardNumber);
}

uint32_t Algo::Engine::ownedStart(uint32_t start) const {
  const Shard& shard = ctx->shard;
  if (!shard.region || start != shard.region->start) return start;
  if (shard.regionIndex > 0) {
    const Interval* previous = shard.region - 1;
    if (strcmp(previous->contig, shard.region->contig) == 0) return previous->end;
  }
  return 0;
}

std::map<std::string, AlgoBuilder*>& algoRegistry() {
  // Function-local so that builders registering from any static initialiser find it built.
  static std::map<std::string, AlgoBuilder*> registry;
  return registry;
}

void registerAlgoBuilder(const char* name, AlgoBuilder* builder) { algoRegistry()[name] = builder; }

Algo* createAlgo(AlgoContext* ctx, int argc, char** argv) {
  auto it = algoRegistry().find(argv[0]);
  if (it == algoRegistry().end()) {
    fprintf(stderr, "Unknown algo %s\n", argv[0]);
    return nullptr;
  }
  return it->second->create(ctx, argc, argv);
}

std::vector<std::string> listAlgos() {
  std::vector<std::string> names;
  for (const auto& [name, builder] : algoRegistry()) {
    if (builder->listed()) names.push_back(name);
  }
  return names;
}

Algo::~Algo() { runoutputs::forgetOutputs(this); }

runoutputs::Output Algo::addOutput(const std::string& path) const { return runoutputs::Output(name, path, this); }

runoutputs::Output Algo::addFileOutput(const std::string& path, const char* reason) const {
  if (path == "-") throw std::invalid_argument(name + ": cannot write to standard output (\"-\"), " + reason);
  return addOutput(path);
}

runoutputs::Output Algo::addPrefixOutput(const std::string& path, const char* reason) const {
  runoutputs::Output output = addFileOutput(path, reason);
  if (output.stream()) throw std::invalid_argument(name + ": cannot write to " + path + ", which is no regular file: " + reason);
  return output;
}

void Algo::printHelp(const OptionParser* parser, const char* driverArgs, const char* algoArgs) {
  modeMask |= 1u << kModeHelp;
  fprintf(stderr, "Usage for %s:\n  driver %s \\\n         --algo %s %s\n\n", name.c_str(), driverArgs,
          name.c_str(), algoArgs);
  if (!parser) return;
  fprintf(stderr, "Options for %s:\n", name.c_str());
  parser->printUsage(stderr, nullptr);
}
