// Locales (GetLocaleInfoW, the default LCIDs and language ids) from the locale
// facts: on a Linux host the locale named by LC_ALL, else LANG, else the LANG of
// /etc/default/locale or /etc/locale.conf (a service started by the init system
// has no LANG of its own). "C", "POSIX" and no setting at all mean en_US, the
// default locale of an installation that never chose one.
//
// LCIDs are those of Windows for the locales in our table; a locale outside it
// has LOCALE_CUSTOM_DEFAULT as its LCID. LOCALE_SYSTEM_DEFAULT, LOCALE_USER_DEFAULT,
// LOCALE_CUSTOM_DEFAULT and LOCALE_INVARIANT (en-US names) are understood.
//
// facts.json key "locale": {"name": "de_DE.UTF-8"} or {"language": "de", "country": "DE"}.
#pragma once

#include <memory>
#include <string>

#include "platform/base.h"

typedef DWORD LCTYPE;

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_CUSTOM_DEFAULT 0x0C00
#define LOCALE_INVARIANT 0x007F

#define LOCALE_NOUSEROVERRIDE 0x80000000
#define LOCALE_ILANGUAGE 0x00000001
#define LOCALE_SENGLANGUAGE 0x00001001
#define LOCALE_SENGLISHLANGUAGENAME 0x00001001
#define LOCALE_SENGCOUNTRY 0x00001002
#define LOCALE_SENGLISHCOUNTRYNAME 0x00001002
#define LOCALE_SISO639LANGNAME 0x00000059
#define LOCALE_SISO3166CTRYNAME 0x0000005A
#define LOCALE_SNAME 0x0000005C

#define LANGIDFROMLCID(lcid) (static_cast<WORD>(lcid))

// The text with its terminating zero; `size` 0 asks for the size needed (in
// characters). 0 on failure: ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS (an
// unknown LCTYPE), ERROR_INVALID_PARAMETER (an unknown LCID or a locale without
// that name).
extern "C" int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
extern "C" LCID GetSystemDefaultLCID();
extern "C" LCID GetUserDefaultLCID();
extern "C" LANGID GetSystemDefaultLangID();
extern "C" LANGID GetUserDefaultLangID();
extern "C" LANGID GetSystemDefaultUILanguage();
extern "C" LANGID GetUserDefaultUILanguage();

namespace hvda::platform {

struct LocaleFact {
  std::string language;  // ISO 639 code, lower case ("en")
  std::string country;   // ISO 3166 code, upper case ("US"); may be empty
};

class ILocaleFacts {
 public:
  virtual ~ILocaleFacts() = default;
  virtual LocaleFact locale() = 0;
};

std::shared_ptr<ILocaleFacts> hostLocaleFacts();
std::shared_ptr<ILocaleFacts> localeFacts();
void setLocaleFacts(std::shared_ptr<ILocaleFacts> facts);

// "de_DE.UTF-8@euro" -> de, DE; "C", "POSIX" and "" -> en, US.
LocaleFact parseLocaleName(const std::string& name);

}  // namespace hvda::platform
