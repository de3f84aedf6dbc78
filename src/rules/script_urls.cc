#include "rules/script_urls.h"

#include <string.h>

namespace cvie {

// In the order they are preferred: the first of them found anywhere ahead
// wins, wherever the others are.
const char* const kScriptUrlForms[kScriptUrlFormCount] = {"href=\"", "src=\"", "href='",
                                                          "src='"};

const char* ScriptUrls::Find(Kept* kept, const char* from, const char* marker) {
  // A place found from an earlier point is still the first one from `from`
  // when `from` has not passed it (nothing lies between them), and "none"
  // stays none.
  if (kept->HoldsFor(from)) return kept->at;
  kept->from = from;
  kept->at = strstr(from, marker);
  kept->searched = true;
  return kept->at;
}

const char* ScriptUrls::FindForm(const char* from, size_t* length) {
  unsigned stale = 0;
  for (unsigned i = 0; i < kScriptUrlFormCount; ++i) {
    if (!forms_[i].HoldsFor(from)) stale |= 1u << i;
  }
  // Several forms to look up take one pass for all; a single one is looked
  // up alone (it is most often close ahead, and a pass has a fixed cost).
  if ((stale & (stale - 1)) != 0) {
    if (end_ == nullptr) end_ = from + strlen(from);
    const char* found[kScriptUrlFormCount];
    if (FindScriptUrlForms(from, end_, stale, found)) {
      for (unsigned i = 0; i < kScriptUrlFormCount; ++i) {
        if (stale & (1u << i)) forms_[i] = Kept{from, found[i], true};
      }
    }
  }
  for (unsigned i = 0; i < kScriptUrlFormCount; ++i) {
    if (const char* at = Find(&forms_[i], from, kScriptUrlForms[i])) {
      *length = strlen(kScriptUrlForms[i]);
      return at;
    }
  }
  return nullptr;
}

bool ScriptUrls::Next(std::string* url) {
  const char* rest = rest_;
  if (rest == nullptr || *rest == '\0') return false;
  const char* start = Find(&http_, rest, "http://");
  if (start == nullptr) {
    size_t length = 0;
    start = FindForm(rest, &length);
    if (start != nullptr) start += length;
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
