// The main of every test program, in place of GoogleTest's own.
//
// cmake/run_test_program.sh makes the file named by TEST_PREMATURE_EXIT_FILE and fails a run
// that ends with status 0 while the file is still there. GoogleTest removes that file when a run
// of the cases ends, in whichever process ran them: a child copy of the program that a test
// starts inherits the name, and its run would remove its parent's file, leaving every later case
// of the parent unguarded. So the name leaves the environment before any case runs, and this
// process alone makes and removes the file, once all its own cases have run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* named = std::getenv("TEST_PREMATURE_EXIT_FILE");
  const std::string marker = named ? named : "";
  unsetenv("TEST_PREMATURE_EXIT_FILE");
  if (!marker.empty()) {
    // Made here too, as GoogleTest would, for a runner that names the file without making it.
    if (std::FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
  }
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (!marker.empty()) std::remove(marker.c_str());
  return status;
}
