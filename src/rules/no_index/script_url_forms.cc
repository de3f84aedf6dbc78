// The attribute-form search of a build without Vectorscan (the Windows
// module): there is none, and ScriptUrls looks each form up on its own.

#include "rules/script_url_forms.h"

namespace cvie {

bool FindScriptUrlForms(const char*, const char*, unsigned, const char**) {
  return false;
}

}  // namespace cvie
