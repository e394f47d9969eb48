#pragma once
// What a test needs to know of the build it runs in, found at run time
// rather than compiled in: a test object is then the same in every build
// folder (the normal build and the sanitizer build), and the compiler cache
// serves the second folder's test objects from the first.

namespace testsupport {

/// The path of a file the build made, given relative to the folder of the
/// running test program (the build gives `SPEAK_PATH` and the like this
/// way). The text stays valid for the life of the process.
const char* buildFile(const char* relativeToTestProgram);

/// Whether the test program runs with the address sanitizer (the sanitizer
/// build links its runtime into every test program; test code itself is
/// compiled alike in both builds).
bool sanitized();

/// Whether the test program runs with the thread sanitizer (the race check's
/// build links its runtime the same way). Its shadow memory and its handling
/// of signals and of exceptions handed between threads keep a few tests from
/// checking what they check.
bool threadSanitized();

}  // namespace testsupport
