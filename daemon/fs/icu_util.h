#pragma once
// Unicode helpers of the file-system layer.
//
// Names reach the engine composed or decomposed and in any letter case, from
// the disk, from the server and from the snapshot. Identity is therefore never
// decided byte for byte: texts are normalised to NFC and compared with full
// case folding in code-point order. All functions take and return UTF-8.

#include <string>

#include <unicode/unistr.h>

namespace Sync {
namespace fs {

/// The NFC form of a UTF-8 text as UTF-16; the decoded text unchanged when
/// normalisation fails (the failure is logged).
icu::UnicodeString toNfcUnicodeString(const std::string& utf8);

/// True for well-formed UTF-8 (no overlong forms, surrogates or stray bytes).
bool isValidUtf8(const std::string& text);

/// The NFC form of a UTF-8 text.
std::string normalizeNfc(const std::string& utf8);

/// -1, 0 or 1. Both texts are normalised to NFC first; with `ignoreCase` they
/// are compared with full case folding, always in code-point order.
int compareUnicode(const std::string& a, const std::string& b, bool ignoreCase);

/// Lower-cases with ICU's default locale; no normalisation.
std::string toLowerCase(const std::string& utf8);

/// The snapshot's key for a text: NFC, then lower-cased with the root locale,
/// so that keys are the same whatever locale the process runs under.
std::string makeLookupKey(const std::string& utf8);

/// The identity form of a text: NFC, then full case folding, as UTF-8. Two
/// texts compare equal (compareUnicode with ignoreCase) exactly when their
/// folded forms are equal, and byte order of folded forms is their order.
/// Names of one folder that fold to the same form are one item to the engine.
std::string foldedForm(const std::string& utf8);

} // namespace fs
} // namespace Sync
