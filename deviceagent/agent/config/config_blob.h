// The protection of the stored configuration: the document is compressed into
// the "!KVQ" blob form and sealed with a key bound to this machine (see
// README.md beside this file for the format).
#pragma once

#include <string>

#include "common/blob.h"

// Methods of reading a stored blob.
enum : int {
  CONFIG_BLOB_REGULAR = 0,  // the form every save writes
  CONFIG_BLOB_OLD = 1,      // the earlier form, read so that it can be rewritten
};

// Result codes besides 0 (logged in hexadecimal).
constexpr int CONFIG_BLOB_E_KEY = static_cast<int>(0x80100001u);       // key file missing, unsafe or unreadable
constexpr int CONFIG_BLOB_E_FORMAT = static_cast<int>(0x80100002u);    // not a blob of the chosen method
constexpr int CONFIG_BLOB_E_AUTH = static_cast<int>(0x80100003u);      // damaged, or sealed elsewhere
constexpr int CONFIG_BLOB_E_COMPRESS = static_cast<int>(0x80100004u);  // the bytes do not (de)compress
constexpr int CONFIG_BLOB_E_CIPHER = static_cast<int>(0x80100005u);    // the cipher library failed

// Compresses the plain bytes and seals them with the regular method.
int encryptConfigBlob(const CBlob& plain, CBlob& sealed);
// Opens a blob of the given method and decompresses it.
int decryptConfigBlob(const CBlob& sealed, CBlob& plain, int method);

class CSecretText;

namespace config_blob {
// A secret of the document (a password) as the stored document holds it:
// "HVSEALED:" and the Base64 of its sealed bytes; an empty text stays empty.
// False when it cannot be sealed.
bool sealText(const CSecretText& secret, std::string& stored);
// The secret back from its stored form; a text without the mark (an initial
// configuration file, an older document) is taken as it is. False when a
// sealed text does not open.
bool openText(const char* stored, CSecretText& secret);
// Seals with either method; the agent writes only the regular one (tests
// make old blobs with it).
int seal(const CBlob& plain, CBlob& sealed, int method);
// The key file's path below the machine root.
std::string keyPath();
}  // namespace config_blob
