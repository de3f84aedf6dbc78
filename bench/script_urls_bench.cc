// Cost of the script check on inline scripts that name many addresses in
// attribute form (e.src='...') and no "http://": the shape a page can use to
// make the address search cost the square of the script's length. Prints
// milliseconds per script and nanoseconds per byte for growing scripts; a
// flat ns/byte column means the check grows linearly with the script.
//
// Runs under its own temporary CVIE_ROOT (never the user's real folders).

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "rules/rules_holder.h"

int main() {
  std::string root =
      (std::filesystem::temp_directory_path() / "cvie-bench-XXXXXX").string();
  if (!mkdtemp(root.data())) return 1;
  setenv("CVIE_ROOT", root.c_str(), 1);

  cvie::RulesHolder holder;
  // A rule for whole script texts that never matches here, and one for the
  // addresses in scripts, so that every address is extracted and checked.
  holder.ParseRule("never-in-this-script$script-text");
  holder.ParseRule("/ads/$script-url");
  holder.EnableIndex(L"");

  printf("%10s %10s %12s %10s\n", "addresses", "bytes", "ms/script", "ns/byte");
  for (int addresses : {10000, 20000, 40000, 80000}) {
    std::string script;
    for (int i = 0; i < addresses; ++i)
      script += "x" + std::to_string(i) + "=1;e.href='p" + std::to_string(i) + ".js';";
    const auto start = std::chrono::steady_clock::now();
    holder.ScoreScript(script.c_str());
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    printf("%10d %10zu %12.2f %10.2f\n", addresses, script.size(), ms,
           ms * 1e6 / static_cast<double>(script.size()));
  }
  std::filesystem::remove_all(root);
  return 0;
}
