// platform/url_crack_internal.h
//
// What each system's address layer (platform/url.cc, platform/win/url.cc)
// gives the part they share (platform/url_components.cc: UrlScheme, UrlHost
// and InternetCrackUrlW on top of CrackUrl). Pure function, any thread.

#pragma once

#include <string>

#include "platform/url.h"

namespace cvie::platform {

// True when `text` starts with a scheme name and ":", so that an address
// CrackUrl cannot split is an invalid address rather than an unknown scheme.
bool StartsWithSchemeName(const std::wstring& text);

// The scheme CrackUrl finds in `url`, INTERNET_SCHEME_UNKNOWN when it cannot
// split it; without splitting out the other parts where the system can.
INTERNET_SCHEME CrackedScheme(const std::wstring& url);

}  // namespace cvie::platform
