#include "rules/script_urls.h"

#include <limits.h>
#include <string.h>

#include <hs/hs.h>

#include "rules/scan_target.h"

namespace cvie {

namespace {

// In the order they are preferred: the first of them found anywhere ahead
// wins, wherever the others are.
const char* const kAttributeForms[] = {"href=\"", "src=\"", "href='", "src='"};
constexpr unsigned kForms = sizeof kAttributeForms / sizeof kAttributeForms[0];

// The four forms in one literal database, compiled once for the process.
// Null when it could not be made: the forms are then looked up one by one.
const hs_database_t* FormDatabase() {
  static const hs_database_t* const database = []() -> const hs_database_t* {
    size_t lengths[kForms];
    unsigned flags[kForms];
    unsigned ids[kForms];
    for (unsigned i = 0; i < kForms; ++i) {
      lengths[i] = strlen(kAttributeForms[i]);
      flags[i] = HS_FLAG_SINGLEMATCH;
      ids[i] = i;
    }
    hs_platform_info_t platform = ScanTargetOfThisMachine().platform;
    hs_database_t* made = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(kAttributeForms, flags, ids, lengths, kForms, HS_MODE_BLOCK,
                             &platform, &made, &error) != HS_SUCCESS) {
      if (error != nullptr) hs_free_compile_error(error);
      return nullptr;
    }
    return made;
  }();
  return database;
}

// Scan space for the form database, one per thread, freed with the thread.
hs_scratch_t* FormScratch(const hs_database_t* database) {
  struct PerThread {
    hs_scratch_t* scratch = nullptr;
    ~PerThread() {
      if (scratch != nullptr) hs_free_scratch(scratch);
    }
  };
  thread_local PerThread per_thread;
  if (per_thread.scratch == nullptr &&
      hs_alloc_scratch(database, &per_thread.scratch) != HS_SUCCESS) {
    per_thread.scratch = nullptr;
  }
  return per_thread.scratch;
}

struct FormSearch {
  const char* from;
  unsigned wanted;     // forms still to be found, one bit each
  const char** found;  // kForms places, null until found
};

int OnForm(unsigned id, unsigned long long /*from*/, unsigned long long to,
           unsigned /*flags*/, void* context) {
  FormSearch& search = *static_cast<FormSearch*>(context);
  const unsigned bit = 1u << id;
  if ((search.wanted & bit) == 0) return 0;
  search.found[id] = search.from + (to - strlen(kAttributeForms[id]));
  search.wanted &= ~bit;
  return search.wanted == 0 ? 1 : 0;  // stop once every wanted form is found
}

// Finds the first place at or after `from` (before `end`) of each form in
// `wanted` into `found`, null for those not there. False when the text
// cannot be scanned this way.
bool ScanForms(const char* from, const char* end, unsigned wanted, const char** found) {
  const hs_database_t* database = FormDatabase();
  const size_t length = static_cast<size_t>(end - from);
  if (database == nullptr || length > UINT_MAX) return false;
  hs_scratch_t* scratch = FormScratch(database);
  if (scratch == nullptr) return false;
  for (unsigned i = 0; i < kForms; ++i) {
    if (wanted & (1u << i)) found[i] = nullptr;
  }
  FormSearch search{from, wanted, found};
  hs_error_t status = ScanTargetOfThisMachine().scan(
      database, from, static_cast<unsigned>(length), 0, scratch, OnForm, &search);
  return status == HS_SUCCESS || status == HS_SCAN_TERMINATED;
}

}  // namespace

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
  static_assert(kForms == kFormCount, "one kept place per form");
  unsigned stale = 0;
  for (unsigned i = 0; i < kFormCount; ++i) {
    if (!forms_[i].HoldsFor(from)) stale |= 1u << i;
  }
  // Several forms to look up take one pass for all; a single one is looked
  // up alone (it is most often close ahead, and a pass has a fixed cost).
  if ((stale & (stale - 1)) != 0) {
    if (end_ == nullptr) end_ = from + strlen(from);
    const char* found[kForms];
    if (ScanForms(from, end_, stale, found)) {
      for (unsigned i = 0; i < kFormCount; ++i) {
        if (stale & (1u << i)) forms_[i] = Kept{from, found[i], true};
      }
    }
  }
  for (unsigned i = 0; i < kFormCount; ++i) {
    if (const char* at = Find(&forms_[i], from, kAttributeForms[i])) {
      *length = strlen(kAttributeForms[i]);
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
