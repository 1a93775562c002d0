// Indexing of a position-sorted VCF text in one pass: in place, or while copying the text into
// a new file (bgzip-compressed for a ".gz" name). The index kind follows the index files
// already beside the indexed file, else its name: tabix for ".gz", linear otherwise.
#pragma once

#include <cstdio>

// Without `outputPath`, indexes `inputPath` (bgzip for a ".gz" name) and saves the index beside
// it. With `outputPath`, copies the text to it and indexes the copy; the text comes from
// `inputStream` when given (read as plain text from its descriptor's start, bypassing what the
// stream has buffered; the stream stays open and the caller's), else from standard input when
// `inputPath` is "-", else from `inputPath`. Checks that each contig's records come in
// position order. With `infoEnd` false, an END key in INFO is not read: every record ends at
// its start + the length of REF. Throws std::runtime_error on any failure; no index is saved
// then.
void indexVcfFile(const char* inputPath, const char* outputPath, FILE* inputStream, bool infoEnd = true);
