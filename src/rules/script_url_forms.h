// rules/script_url_forms.h
//
// The attribute forms a script names an address with (href=" src=" href='
// src='), in the order the script check prefers them, and a search for
// several of them in one pass. A build without Vectorscan (the Windows
// module) has no such search: its callers look each form up on its own.

#pragma once

#include <stddef.h>

namespace cvie {

constexpr unsigned kScriptUrlFormCount = 4;
extern const char* const kScriptUrlForms[kScriptUrlFormCount];

// Finds the first place at or after `from` (before `end`, where the text
// ends) of each form whose bit (1 << index) is set in `wanted`, into
// `found[index]`, null for those not there; the others are left alone.
// False when this build or this text cannot be searched that way (`found`
// is then not to be read). Safe from any thread.
bool FindScriptUrlForms(const char* from, const char* end, unsigned wanted,
                        const char* found[kScriptUrlFormCount]);

}  // namespace cvie
