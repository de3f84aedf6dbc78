// The attribute forms of rules/script_url_forms.h looked up together with
// a small Vectorscan literal database.

#include "rules/script_url_forms.h"

#include <limits.h>
#include <string.h>

#include <hs/hs.h>

#include "rules/scan_target.h"

namespace cvie {

namespace {

// The four forms in one literal database, compiled once for the process.
// Null when it could not be made: the forms are then looked up one by one.
const hs_database_t* FormDatabase() {
  static const hs_database_t* const database = []() -> const hs_database_t* {
    size_t lengths[kScriptUrlFormCount];
    unsigned flags[kScriptUrlFormCount];
    unsigned ids[kScriptUrlFormCount];
    for (unsigned i = 0; i < kScriptUrlFormCount; ++i) {
      lengths[i] = strlen(kScriptUrlForms[i]);
      flags[i] = HS_FLAG_SINGLEMATCH;
      ids[i] = i;
    }
    hs_platform_info_t platform = ScanTargetOfThisMachine().platform;
    hs_database_t* made = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(kScriptUrlForms, flags, ids, lengths, kScriptUrlFormCount,
                             HS_MODE_BLOCK, &platform, &made, &error) != HS_SUCCESS) {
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
  const char** found;  // kScriptUrlFormCount places, null until found
};

int OnForm(unsigned id, unsigned long long /*from*/, unsigned long long to,
           unsigned /*flags*/, void* context) {
  FormSearch& search = *static_cast<FormSearch*>(context);
  const unsigned bit = 1u << id;
  if ((search.wanted & bit) == 0) return 0;
  search.found[id] = search.from + (to - strlen(kScriptUrlForms[id]));
  search.wanted &= ~bit;
  return search.wanted == 0 ? 1 : 0;  // stop once every wanted form is found
}

}  // namespace

bool FindScriptUrlForms(const char* from, const char* end, unsigned wanted,
                        const char* found[kScriptUrlFormCount]) {
  const hs_database_t* database = FormDatabase();
  const size_t length = static_cast<size_t>(end - from);
  if (database == nullptr || length > UINT_MAX) return false;
  hs_scratch_t* scratch = FormScratch(database);
  if (scratch == nullptr) return false;
  for (unsigned i = 0; i < kScriptUrlFormCount; ++i) {
    if (wanted & (1u << i)) found[i] = nullptr;
  }
  FormSearch search{from, wanted, found};
  hs_error_t status = ScanTargetOfThisMachine().scan(
      database, from, static_cast<unsigned>(length), 0, scratch, OnForm, &search);
  return status == HS_SUCCESS || status == HS_SCAN_TERMINATED;
}

}  // namespace cvie
