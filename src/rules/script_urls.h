// rules/script_urls.h
//
// The addresses a script's text names, one after another, as the script check
// tries them: the first "http://" at or after the search point, else the
// first href=" / src=" / href=' / src=' form there; an address ends at the
// first double quote after its start, else the first blank, else the first
// single quote, else the end of the text. The search goes on from the
// character that ended the last address.
//
// Each marker's next place is looked up once and kept while the search point
// has not passed it, so going through a whole text costs time in proportion
// to its length, however many addresses it names (looking each marker up
// again from every address would cost the square of a long script's length).
// The four attribute forms are looked up together, in one pass over the text.

#pragma once

#include <stddef.h>

#include <string>

#include "rules/script_url_forms.h"

namespace cvie {

class ScriptUrls {
 public:
  // Searches the NUL-terminated `text` (may be null: nothing is found), which
  // must outlive this object.
  explicit ScriptUrls(const char* text) : rest_(text) {}

  // On a non-empty address stores it in `url` and returns true. Returns false
  // when no address form is left or the address is empty; the search ends
  // there.
  bool Next(std::string* url);

  // Where the next search starts (null once an address ran to the end).
  const char* rest() const { return rest_; }

 private:
  // The next place of one marker: at or after `from` when `searched`, null
  // when there is none.
  struct Kept {
    const char* from = nullptr;
    const char* at = nullptr;
    bool searched = false;

    // Whether `at` is the first place at or after `from_now`.
    bool HoldsFor(const char* from_now) const {
      return searched && from_now >= from && (at == nullptr || at >= from_now);
    }
  };

  static const char* Find(Kept* kept, const char* from, const char* marker);
  // The first form at or after `from`, in the forms' order of preference,
  // with its length in `*length`; null when none is left.
  const char* FindForm(const char* from, size_t* length);

  const char* rest_;
  const char* end_ = nullptr;  // the text's NUL, once needed
  Kept http_;
  Kept forms_[kScriptUrlFormCount];
  Kept double_quote_, blank_, single_quote_;
};

}  // namespace cvie
