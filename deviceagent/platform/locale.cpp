#include "platform/locale.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/facts.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

struct LocaleRow {
  const char* language;
  const char* country;
  LCID lcid;
};

// Windows' LCIDs of the locales an endpoint is likely to run in.
const LocaleRow kLocales[] = {
    {"ar", "SA", 0x0401}, {"bg", "BG", 0x0402}, {"ca", "ES", 0x0403}, {"zh", "TW", 0x0404}, {"cs", "CZ", 0x0405},
    {"da", "DK", 0x0406}, {"de", "DE", 0x0407}, {"el", "GR", 0x0408}, {"en", "US", 0x0409}, {"es", "ES", 0x0C0A},
    {"fi", "FI", 0x040B}, {"fr", "FR", 0x040C}, {"he", "IL", 0x040D}, {"hu", "HU", 0x040E}, {"is", "IS", 0x040F},
    {"it", "IT", 0x0410}, {"ja", "JP", 0x0411}, {"ko", "KR", 0x0412}, {"nl", "NL", 0x0413}, {"nb", "NO", 0x0414},
    {"pl", "PL", 0x0415}, {"pt", "BR", 0x0416}, {"ro", "RO", 0x0418}, {"ru", "RU", 0x0419}, {"hr", "HR", 0x041A},
    {"sk", "SK", 0x041B}, {"sv", "SE", 0x041D}, {"th", "TH", 0x041E}, {"tr", "TR", 0x041F}, {"id", "ID", 0x0421},
    {"uk", "UA", 0x0422}, {"sl", "SI", 0x0424}, {"et", "EE", 0x0425}, {"lv", "LV", 0x0426}, {"lt", "LT", 0x0427},
    {"vi", "VN", 0x042A}, {"hi", "IN", 0x0439}, {"ms", "MY", 0x043E}, {"zh", "CN", 0x0804}, {"de", "CH", 0x0807},
    {"en", "GB", 0x0809}, {"es", "MX", 0x080A}, {"fr", "BE", 0x080C}, {"it", "CH", 0x0810}, {"nl", "BE", 0x0813},
    {"pt", "PT", 0x0816}, {"sr", "RS", 0x241A}, {"de", "AT", 0x0C07}, {"en", "AU", 0x0C09}, {"fr", "CA", 0x0C0C},
    {"zh", "HK", 0x0C04}, {"en", "CA", 0x1009}, {"fr", "CH", 0x100C}, {"en", "NZ", 0x1409}, {"en", "IE", 0x1809},
    {"en", "ZA", 0x1C09}, {"en", "IN", 0x4009}, {"en", "SG", 0x4809}, {"es", "AR", 0x2C0A}, {"nn", "NO", 0x0814},
};

struct NameRow {
  const char* code;
  const char* name;
};

// English names as Windows gives them for LOCALE_SENGLANGUAGE and LOCALE_SENGCOUNTRY.
const NameRow kLanguages[] = {
    {"ar", "Arabic"},    {"bg", "Bulgarian"},  {"ca", "Catalan"},   {"zh", "Chinese"},    {"cs", "Czech"},
    {"da", "Danish"},    {"de", "German"},     {"el", "Greek"},     {"en", "English"},    {"es", "Spanish"},
    {"fi", "Finnish"},   {"fr", "French"},     {"he", "Hebrew"},    {"hu", "Hungarian"},  {"is", "Icelandic"},
    {"it", "Italian"},   {"ja", "Japanese"},   {"ko", "Korean"},    {"nl", "Dutch"},      {"nb", "Norwegian Bokmål"},
    {"nn", "Norwegian Nynorsk"}, {"no", "Norwegian"}, {"pl", "Polish"}, {"pt", "Portuguese"}, {"ro", "Romanian"},
    {"ru", "Russian"},   {"hr", "Croatian"},   {"sk", "Slovak"},    {"sv", "Swedish"},    {"th", "Thai"},
    {"tr", "Turkish"},   {"id", "Indonesian"}, {"uk", "Ukrainian"}, {"sl", "Slovenian"},  {"et", "Estonian"},
    {"lv", "Latvian"},   {"lt", "Lithuanian"}, {"vi", "Vietnamese"}, {"hi", "Hindi"},     {"ms", "Malay"},
    {"sr", "Serbian"},   {"ga", "Irish"},      {"cy", "Welsh"},     {"eu", "Basque"},     {"gl", "Galician"},
    {"af", "Afrikaans"}, {"sq", "Albanian"},   {"fa", "Persian"},   {"bn", "Bangla"},     {"ta", "Tamil"},
};

const NameRow kCountries[] = {
    {"SA", "Saudi Arabia"}, {"BG", "Bulgaria"},     {"ES", "Spain"},          {"TW", "Taiwan"},
    {"CZ", "Czechia"},      {"DK", "Denmark"},      {"DE", "Germany"},        {"GR", "Greece"},
    {"US", "United States"}, {"FI", "Finland"},     {"FR", "France"},         {"IL", "Israel"},
    {"HU", "Hungary"},      {"IS", "Iceland"},      {"IT", "Italy"},          {"JP", "Japan"},
    {"KR", "Korea"},        {"NL", "Netherlands"},  {"NO", "Norway"},         {"PL", "Poland"},
    {"BR", "Brazil"},       {"RO", "Romania"},      {"RU", "Russia"},         {"HR", "Croatia"},
    {"SK", "Slovakia"},     {"SE", "Sweden"},       {"TH", "Thailand"},       {"TR", "Turkey"},
    {"ID", "Indonesia"},    {"UA", "Ukraine"},      {"SI", "Slovenia"},       {"EE", "Estonia"},
    {"LV", "Latvia"},       {"LT", "Lithuania"},    {"VN", "Vietnam"},        {"IN", "India"},
    {"MY", "Malaysia"},     {"CN", "China"},        {"CH", "Switzerland"},    {"GB", "United Kingdom"},
    {"MX", "Mexico"},       {"BE", "Belgium"},      {"PT", "Portugal"},       {"RS", "Serbia"},
    {"AT", "Austria"},      {"AU", "Australia"},    {"CA", "Canada"},         {"HK", "Hong Kong SAR"},
    {"NZ", "New Zealand"},  {"IE", "Ireland"},      {"ZA", "South Africa"},   {"SG", "Singapore"},
    {"AR", "Argentina"},    {"LU", "Luxembourg"},   {"CL", "Chile"},          {"CO", "Colombia"},
    {"EG", "Egypt"},        {"AE", "United Arab Emirates"}, {"PH", "Philippines"}, {"PK", "Pakistan"},
};

const char* nameOf(const NameRow* rows, size_t count, const std::string& code) {
  for (size_t i = 0; i < count; ++i)
    if (code == rows[i].code) return rows[i].name;
  return nullptr;
}

std::string fileLang(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("LANG=", 0) != 0) continue;
    std::string value = line.substr(5);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

class HostLocaleFacts : public ILocaleFacts {
 public:
  LocaleFact locale() override {
    for (const char* name : {"LC_ALL", "LANG"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return parseLocaleName(value);
    }
    std::string lang = fileLang("/etc/default/locale");
    if (lang.empty()) lang = fileLang("/etc/locale.conf");
    return parseLocaleName(lang);
  }
};

class ConfiguredLocaleFacts : public ILocaleFacts {
 public:
  LocaleFact locale() override {
    auto tree = factsOverride("locale");
    if (!tree) return hostLocaleFacts()->locale();
    if (auto name = tree->get_optional<std::string>("name")) return parseLocaleName(*name);
    LocaleFact f;
    f.language = tree->get<std::string>("language", "");
    f.country = tree->get<std::string>("country", "");
    return f;
  }
};

const LocaleRow* rowOf(const LocaleFact& f) {
  for (const LocaleRow& row : kLocales)
    if (f.language == row.language && f.country == row.country) return &row;
  return nullptr;
}

LCID defaultLcid() {
  const LocaleRow* row = rowOf(localeFacts()->locale());
  return row != nullptr ? row->lcid : LOCALE_CUSTOM_DEFAULT;
}

bool resolve(LCID lcid, LocaleFact* out) {
  lcid &= 0xFFFF;  // the sort id does not change the names
  if (lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_CUSTOM_DEFAULT ||
      lcid == 0x0000) {
    *out = localeFacts()->locale();
    return true;
  }
  if (lcid == LOCALE_INVARIANT) {
    *out = {"en", "US"};
    return true;
  }
  for (const LocaleRow& row : kLocales) {
    if (row.lcid == lcid) {
      *out = {row.language, row.country};
      return true;
    }
  }
  return false;
}

}  // namespace

LocaleFact parseLocaleName(const std::string& name) {
  std::string n = name.substr(0, name.find_first_of(".@"));
  if (n.empty() || n == "C" || n == "POSIX") return {"en", "US"};
  LocaleFact f;
  size_t cut = n.find_first_of("_-");
  f.language = n.substr(0, cut);
  for (auto& c : f.language) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (cut != std::string::npos) {
    f.country = n.substr(cut + 1);
    for (auto& c : f.country) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return f;
}

std::shared_ptr<ILocaleFacts> hostLocaleFacts() { return hostFacts<HostLocaleFacts>(); }

std::shared_ptr<ILocaleFacts> localeFacts() { return FactsSlot<ILocaleFacts, ConfiguredLocaleFacts>::inForce(); }

void setLocaleFacts(std::shared_ptr<ILocaleFacts> facts) { FactsSlot<ILocaleFacts, ConfiguredLocaleFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  if (size < 0 || (size > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LocaleFact f;
  if (!resolve(locale, &f)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  const char* name = nullptr;
  switch (type & ~LOCALE_NOUSEROVERRIDE) {
    case LOCALE_SENGLANGUAGE:
      name = nameOf(kLanguages, std::size(kLanguages), f.language);
      break;
    case LOCALE_SENGCOUNTRY:
      name = nameOf(kCountries, std::size(kCountries), f.country);
      break;
    case LOCALE_SISO639LANGNAME:
      name = f.language.empty() ? nullptr : f.language.c_str();
      break;
    case LOCALE_SISO3166CTRYNAME:
      name = f.country.empty() ? nullptr : f.country.c_str();
      break;
    case LOCALE_SNAME:
      text = f.country.empty() ? f.language : f.language + "-" + f.country;
      name = text.empty() ? nullptr : text.c_str();
      break;
    case LOCALE_ILANGUAGE: {
      const LocaleRow* row = rowOf(f);
      if (row != nullptr) {
        char hex[8];
        snprintf(hex, sizeof(hex), "%04x", static_cast<unsigned>(row->lcid & 0xFFFF));
        text = hex;
        name = text.c_str();
      }
      break;
    }
    default:
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
  }
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring wide = fromUtf8(name);
  const int needed = static_cast<int>(wide.size()) + 1;
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(wide.begin(), wide.end(), data);
  data[wide.size()] = L'\0';
  return needed;
}

extern "C" LCID GetSystemDefaultLCID() { return defaultLcid(); }
extern "C" LCID GetUserDefaultLCID() { return defaultLcid(); }
extern "C" LANGID GetSystemDefaultLangID() { return LANGIDFROMLCID(defaultLcid()); }
extern "C" LANGID GetUserDefaultLangID() { return LANGIDFROMLCID(defaultLcid()); }
extern "C" LANGID GetSystemDefaultUILanguage() { return LANGIDFROMLCID(defaultLcid()); }
extern "C" LANGID GetUserDefaultUILanguage() { return LANGIDFROMLCID(defaultLcid()); }
