#pragma once
// Fuzz target bodies. Each takes one input and returns 0; a fault shows as a
// crash, a sanitizer report or an exception the code under test must not
// throw. The libFuzzer programs call them from LLVMFuzzerTestOneInput and the
// regression test feeds them every committed corpus and regression file.

#include <cstddef>
#include <cstdint>

namespace LmrFuzz {

typedef int (*Entry)(const uint8_t* data, size_t size);

/// Quiets the engine's log (every malformed input would print a line) and
/// makes the scratch folder the file-based targets write to.
void setUp();

/// Streaming XML framework: both parse entry points, chunked reads, a
/// delegating handler with children, handler exceptions through libxml2.
int fuzzXmlParser(const uint8_t* data, size_t size);
/// The error document of a 500 answer.
int fuzzInternalErrorBody(const uint8_t* data, size_t size);
/// Relay records: stream reassembly, the record parser, the change parser and
/// the relay's visibility filter, with a writer round trip.
int fuzzRelayRecords(const uint8_t* data, size_t size);
/// The ignore-rule file loader and matching.
int fuzzBlacklist(const uint8_t* data, size_t size);
/// The stored form of a block signature, with a round trip.
int fuzzSignature(const uint8_t* data, size_t size);
/// Opening a snapshot file made of the input (or a valid snapshot with the
/// input's patches), then reading every kind of row.
int fuzzSnapshotOpen(const uint8_t* data, size_t size);

/// The server's documents through their resources: a folder's listing, a
/// change-feed page, a file, a folder, the selector's answer, and the service
/// root, account and configuration (and a 500 answer's body).
int fuzzListing(const uint8_t* data, size_t size);
int fuzzDelta(const uint8_t* data, size_t size);
int fuzzFile(const uint8_t* data, size_t size);
int fuzzFolder(const uint8_t* data, size_t size);
int fuzzSelector(const uint8_t* data, size_t size);
int fuzzServiceDocuments(const uint8_t* data, size_t size);

/// The service API library's records: every reader, with a write, read and
/// write again that must give the same text.
int fuzzApiRecords(const uint8_t* data, size_t size);
int fuzzFormScanner(const uint8_t* data, size_t size);
int fuzzHeaderLines(const uint8_t* data, size_t size);

/// The base library's text handling: UTF conversions, the bounded
/// formatter's character-boundary cut, and the printf engine on any format.
int fuzzBaseText(const uint8_t* data, size_t size);
/// The base library's parsers of outside text, one target each: unescaping
/// with a round trip through escaping, number, size and token texts,
/// base-64 decoding, and identifier texts.
int fuzzEscape(const uint8_t* data, size_t size);
int fuzzStrUtil(const uint8_t* data, size_t size);
int fuzzBase64(const uint8_t* data, size_t size);
int fuzzUuid(const uint8_t* data, size_t size);
/// The base library's built-in code-set converter in each mode, against
/// ICU's converters, and decoding into Unicode strings.
int fuzzCodeSet(const uint8_t* data, size_t size);
/// Dictionary files and catalogs: the line parser, the buffer loader with a
/// write/read/write round trip, typed reads, and translated formats applied
/// to captured arguments.
int fuzzDictionary(const uint8_t* data, size_t size);
/// The base library's readers of files others may write: lock members (parsed
/// and judged in a lock folder), the stream line reader and path names.
int fuzzBaseFiles(const uint8_t* data, size_t size);

struct Target {
    const char* name;  // the folder name under corpus/ and regressions/
    Entry entry;
};

/// Every target, for the regression test.
const Target* targets(size_t& count);

}  // namespace LmrFuzz
