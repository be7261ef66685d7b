/*
 * Silences logging once per process and hands out the fixed table that pairs each target's name
 * with its body, so a caller can run one by name or loop over them all.
 */
#include "tests/fuzz/targets/targets.h"

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "voveri/log.h"

namespace LmrFuzz {

void setUp()
{
    static bool done = false;
    if (done)
        return;
    // Set before the work, so a repeated call returns at once and leaves alone any sink added
    // since the first.
    done = true;
    // Every level on, so the log lines about hostile input are built too, but
    // no sink: the text goes nowhere.
    Voveri::Log::clearSinks();
    Voveri::Log::setLevel("", Voveri::Log::TRACE);
}

const Target* targets(size_t& count)
{
    static const Target all[] = {
        {"xml", fuzzXmlParser},
        {"error_body", fuzzInternalErrorBody},
        {"relay", fuzzRelayRecords},
        {"blacklist", fuzzBlacklist},
        {"signature", fuzzSignature},
        {"snapshot", fuzzSnapshotOpen},
        {"listing", fuzzListing},
        {"delta", fuzzDelta},
        {"file", fuzzFile},
        {"folder", fuzzFolder},
        {"selector", fuzzSelector},
        {"service_documents", fuzzServiceDocuments},
        {"api_records", fuzzApiRecords},
        {"base_text", fuzzBaseText},
        {"form_scanner", fuzzFormScanner},
        {"header_lines", fuzzHeaderLines},
        {"escape", fuzzEscape},
        {"strutil", fuzzStrUtil},
        {"base64", fuzzBase64},
        {"uuid", fuzzUuid},
        {"codeset", fuzzCodeSet},
        {"dictionary", fuzzDictionary},
        {"base_files", fuzzBaseFiles},
    };
    // Taken from the array, so a new row is counted without another edit.
    count = sizeof(all) / sizeof(all[0]);
    return all;
}

}  // namespace LmrFuzz
