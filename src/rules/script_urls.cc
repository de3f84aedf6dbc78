#include "rules/script_urls.h"

#include <string.h>

namespace cvie {

namespace {

const char* const kAttributeForms[] = {"href=\"", "src=\"", "href='", "src='"};

}  // namespace

const char* ScriptUrls::Find(Kept* kept, const char* from, const char* marker) {
  // A place found from an earlier point is still the first one from `from`
  // when `from` has not passed it (nothing lies between them), and "none"
  // stays none.
  if (kept->searched && from >= kept->from && (kept->at == nullptr || kept->at >= from))
    return kept->at;
  kept->from = from;
  kept->at = strstr(from, marker);
  kept->searched = true;
  return kept->at;
}

bool ScriptUrls::Next(std::string* url) {
  const char* rest = rest_;
  if (rest == nullptr || *rest == '\0') return false;
  const char* start = Find(&http_, rest, "http://");
  if (start == nullptr) {
    for (size_t i = 0; i < sizeof kAttributeForms / sizeof kAttributeForms[0]; ++i) {
      const char* found = Find(&forms_[i], rest, kAttributeForms[i]);
      if (found != nullptr) {
        start = found + strlen(kAttributeForms[i]);
        break;
      }
    }
  }
  if (start == nullptr) return false;
  const char* end = Find(&double_quote_, start, "\"");
  if (end == nullptr) end = Find(&blank_, start, " ");
  if (end == nullptr) end = Find(&single_quote_, start, "'");
  const size_t length = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
  if (length == 0) return false;
  url->assign(start, length);
  rest_ = end;
  return true;
}

}  // namespace cvie
