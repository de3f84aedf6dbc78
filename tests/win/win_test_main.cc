// Test entry point of the Windows tests (run under Wine): a private temporary
// CVIE_ROOT for the process, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Removes what can be removed under `folder`, each entry once. A file still
// open with delete sharing (the process's log, which stays open until the
// process ends) is only marked for deletion and keeps its folder; the C++
// library's remove_all would look at such a folder again and again.
void RemoveTree(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      RemoveTree(entry.path());
    } else {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
  std::filesystem::remove(folder, error);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::random_device device;
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("cvie-wintest-" + std::to_string(device()));
  std::error_code error;
  if (!std::filesystem::create_directories(root, error)) return 2;
  _wputenv_s(L"CVIE_ROOT", root.wstring().c_str());
  int result = RUN_ALL_TESTS();
  RemoveTree(root);
  return result;
}
