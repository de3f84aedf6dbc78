// Going through a script's addresses with one ScriptUrls, which keeps where
// each marker was found and looks the attribute forms up together, gives the
// same addresses as looking every marker up afresh from each search point.

#include "rules/script_urls.h"

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/rules_holder.h"

namespace cvie {
namespace {

// Every address, each found by a fresh search from where the last one ended.
std::vector<std::string> FoundAfresh(const char* text) {
  std::vector<std::string> urls;
  const char* remaining = text;
  std::string url;
  while (RulesHolder::NextScriptUrl(&remaining, &url)) urls.push_back(url);
  return urls;
}

// The same by the definition alone: each marker looked up afresh with
// strstr from each search point, in order of preference.
std::vector<std::string> ByDefinition(const char* text) {
  const char* const kForms[] = {"href=\"", "src=\"", "href='", "src='"};
  std::vector<std::string> urls;
  const char* rest = text;
  while (rest != nullptr && *rest != '\0') {
    const char* start = strstr(rest, "http://");
    for (const char* form : kForms) {
      if (start != nullptr) break;
      if (const char* found = strstr(rest, form)) start = found + strlen(form);
    }
    if (start == nullptr) break;
    const char* end = strchr(start, '"');
    if (end == nullptr) end = strchr(start, ' ');
    if (end == nullptr) end = strchr(start, '\'');
    const size_t length =
        end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
    if (length == 0) break;
    urls.emplace_back(start, length);
    rest = end;
  }
  return urls;
}

std::vector<std::string> FoundInOneGo(const char* text) {
  std::vector<std::string> urls;
  ScriptUrls scanner(text);
  std::string url;
  while (scanner.Next(&url)) urls.push_back(url);
  return urls;
}

TEST(ScriptUrls, OneGoFindsWhatFreshSearchesFind) {
  // Texts made of the markers, the characters that end an address, and
  // filler, in every mix: forms found before and after "http://" runs out,
  // addresses ended by each kind of character or by the end of the text.
  const char* const kPieces[] = {
      "http://", "href=\"", "src=\"", "href='", "src='", "\"",  "'",  " ",  "x",
      "src=",    "http:/",  "/a.js",  "\"\"",   "h",     "hre", "f=", "sr", "c='"};
  std::mt19937 random(20261214);
  std::uniform_int_distribution<size_t> piece(0, sizeof kPieces / sizeof kPieces[0] - 1);
  std::uniform_int_distribution<int> count(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += kPieces[piece(random)];
    const std::vector<std::string> expected = ByDefinition(text.c_str());
    EXPECT_EQ(FoundInOneGo(text.c_str()), expected) << text;
    EXPECT_EQ(FoundAfresh(text.c_str()), expected) << text;
  }
}

TEST(ScriptUrls, ManyAttributeFormsWithoutHttpAreAllFound) {
  // The shape that made fresh searches cost the square of the script: no
  // "http://", and a form that only the last of the four markers finds.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "e.src='p" + std::to_string(i) + ".js';";
  const std::vector<std::string> urls = FoundInOneGo(text.c_str());
  ASSERT_EQ(urls.size(), 2000u);
  EXPECT_EQ(urls.front(), "p0.js");
  EXPECT_EQ(urls.back(), "p1999.js");
  EXPECT_EQ(urls, FoundAfresh(text.c_str()));
  EXPECT_EQ(urls, ByDefinition(text.c_str()));
}

TEST(ScriptUrls, TheFormsAreTakenInTheirOrderOfPreference) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  };
  const Case kCases[] = {
      // A preferred form further on wins over one that comes first, and the
      // search goes on after it only.
      {"a.src='s.js'; b.href=\"h.html\";", {"h.html"}},
      {"x src=\"d.js\" y href='s.js' z", {"d.js", "s.js'"}},
      // "http://" anywhere ahead wins over every form.
      {"src=\"one.js\" then http://two.example/x", {"http://two.example/x"}},
      // Forms inside one another, and a form cut short at the end.
      {"hrefsrc='in.js'", {"in.js"}},
      {"src=", {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FoundInOneGo(c.text), c.urls) << c.text;
    EXPECT_EQ(ByDefinition(c.text), c.urls) << c.text;
  }
}

TEST(ScriptUrls, NullTextHasNoAddress) {
  std::string url;
  ScriptUrls scanner(nullptr);
  EXPECT_FALSE(scanner.Next(&url));
}

}  // namespace
}  // namespace cvie
