#pragma once

// A small deterministic inverse-text-normalisation library with the C
// functions the package's normaliser looks up by name, for tests only. It
// rewrites whole words by a rules table (built-in rules first, then custom
// ones), records every text it receives and counts the strings it hands
// out and gets back. Built twice: complete (all nine functions, a shared
// library) and with only the three required ones (a static library whose
// program exports its symbols).

#include <cstddef>
#include <cstdint>

extern "C" {

/// One call the library received: the function's name ("nemo_normalize",
/// "nemo_normalize_sentence", "nemo_normalize_sentence_with_max_span",
/// "nemo_add_rule", "nemo_remove_rule"), its text and its span (0 when it
/// takes none).
struct NemoFixtureCall {
  const char* function;
  const char* text;
  uint32_t span;
};

size_t nemo_fixture_call_count();
NemoFixtureCall nemo_fixture_call(size_t index);
/// Strings handed out by the normalising functions, and releases of them.
size_t nemo_fixture_strings_returned();
size_t nemo_fixture_strings_freed();
/// Releases of pointers the library never handed out or already took back.
size_t nemo_fixture_bad_frees();
/// Forgets the calls and counts (not the rules).
void nemo_fixture_reset();
}
