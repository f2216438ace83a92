// Where this build and its sources are, for the tests and benchmarks that run
// programs of the build or read fixtures. The values are compiled into one
// generated object only (build_paths.cpp of the build folder), so that no
// other object holds the folder's absolute path and a clone in another folder
// finds them all in the compiler cache.
#pragma once

namespace kv::testing::build_paths {
extern const char* const kBinaryDir;  // the top of the build folder
extern const char* const kSourceDir;  // the top of the source tree
extern const char* const kTestData;   // tests/data of the source tree
}  // namespace kv::testing::build_paths

#define KV_BINARY_DIR (::kv::testing::build_paths::kBinaryDir)
#define KV_SOURCE_DIR (::kv::testing::build_paths::kSourceDir)
#define KV_TEST_DATA (::kv::testing::build_paths::kTestData)
