/*
 * Seals configuration data by compressing it and encrypting it with AES-256-GCM under a key file
 * kept in the machine root, and opens it again. A sealed blob is a four byte magic, the nonce, the
 * ciphertext and the tag, and opening checks the magic, then the tag, then decompresses. The
 * sealing functions create the key file if it is missing, while opening only reads it. Secrets
 * kept as text take the same path, with Base64 and a leading mark around the blob, and text
 * without the mark is handed back as it stands.
 */
#include "agent/config/config_blob.h"
#include "agent/config/config_text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/stelvane_log.h"
#include "platform/identity.h"
#include "platform/settings.h"

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
// Magic, nonce and tag add 4 + 12 + 16 = 32 bytes, so 100 compressed bytes make a blob of 132.
// Changing one of these sizes makes existing blobs unreadable.
constexpr size_t kTagSize = 16;
constexpr size_t kMagicSize = 4;
// The array has room for a terminator so it can serve as a string, but only the four letters are
// stored in a blob.
const char kRegularMagic[kMagicSize + 1] = "HVC2";
const char kOldMagic[kMagicSize + 1] = "HVC1";

// The destructor wipes the key on each way out of a function. OPENSSL_cleanse is used because a
// plain memset of a dying object may be optimized away.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// read may return fewer bytes than asked, so it is repeated until the buffer is full. End of file
// before that counts as failure.
bool readExact(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The key file must be a regular file of ours that nobody else can read or
// write; anything else is refused rather than used or replaced.
bool readKeyFile(const std::string& path, Key& key, bool& missing) {
  // This is set only when the file does not exist, which lets loadKey tell a key it may create
  // from one it must refuse.
  missing = false;
  // With O_NOFOLLOW a symbolic link at this path fails to open, and with an error other than
  // ENOENT, so it counts as refused and not as missing.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  struct stat info;
  // The checks look at the open descriptor and not the path, so the file examined is the one read.
  // The mask 077 covers the group and other bits: mode 0600 leaves 0 and passes, mode 0640 leaves
  // 040 and is refused.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(kKeySize) &&
            readExact(fd, key.bytes, kKeySize);
  close(fd);
  return ok;
}

// A new random key, written in full beside the final name and then linked
// into place, so a crash never leaves a partial key and two processes that
// race both end with the one key that won.
bool createKeyFile(const std::string& path) {
  Key key;
  if (RAND_bytes(key.bytes, kKeySize) != 1) {
    return false;
  }
  // The process id keeps two processes off each other's temporary file; threads of one process are
  // kept apart by the lock in loadKey.
  std::string temporary = path + "." + std::to_string(getpid()) + ".new";
  // A leftover from an earlier process with the same id would make the O_EXCL open fail.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  // The data is flushed before the final name exists, so that name cannot point to contents still
  // on their way to the disk.
  bool ok = write(fd, key.bytes, kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
  close(fd);
  // Unlike rename, link does not replace an existing file. EEXIST means another process created
  // the key first, which counts as success because the caller then reads that key.
  ok = ok && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(temporary.c_str());
  return ok;
}

// Loads the key, and creates it when it is missing and create is set. The lock covers the whole
// sequence, so threads do not create it side by side.
bool loadKey(Key& key, bool create) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  const std::string path = config_blob::keyPath();
  bool missing = false;
  if (readKeyFile(path, key, missing)) {
    return true;
  }
  // A file that exists but fails the checks is not replaced, since a new key could not open
  // anything sealed with the old one.
  if (!missing || !create) {
    log("loadConfigKey", LOG_ERROR, missing ? L"Configuration key file missing" : L"Configuration key file refused");
    return false;
  }
  // The key is read back from the file instead of taken from the generator, so the loser of a race
  // uses the winner's key.
  if (!createKeyFile(path) || !readKeyFile(path, key, missing)) {
    log("loadConfigKey", LOG_ERROR, L"Configuration key file could not be created");
    return false;
  }
  return true;
}

// The regular form is bound to this machine through its identity as
// authenticated data; the old form only to the key.
std::string associatedData(int method) {
  if (method == CONFIG_BLOB_OLD) {
    return kOldMagic;
  }
  std::string data = kRegularMagic;
  // The machine SID goes into the authenticated data but not into the blob. A blob taken to a
  // machine with another SID fails the tag check even if the key file is copied along.
  for (wchar_t c : hvda::platform::machineSid()) {
    data.push_back(static_cast<char>(c));
  }
  return data;
}

// Runs AES-256-GCM in either direction and returns 0 or an error code. The output is as long as
// the input. The tag is written when encrypting and read when decrypting.
int crypt(bool encrypt, const Key& key, const unsigned char* nonce, const std::string& aad, const unsigned char* in,
          int length, unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    return CONFIG_BLOB_E_CIPHER;
  }
  int n = 0;
  int tail = 0;
  // The cipher is chosen first without a key, because the nonce length has to be set before the
  // key and nonce go in. The update without an output buffer feeds the authenticated data and must
  // come before the payload.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.bytes, nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1 &&
            (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, length) == 1);
  int result = ok ? 0 : CONFIG_BLOB_E_CIPHER;
  if (ok && !encrypt) {
    // The expected tag has to be set before the final call, which is what compares it.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
    result = ok ? 0 : CONFIG_BLOB_E_CIPHER;
  }
  // With an empty payload n still holds the length of the authenticated data, so the offset must
  // be 0 instead.
  if (ok && EVP_CipherFinal_ex(ctx, out + (length == 0 ? 0 : n), &tail) != 1) {
    // When decrypting, a failure here means the tag does not match: changed data, another key or
    // other authenticated data. The output buffer already holds unverified bytes by then, so
    // callers must discard it on a non-zero result.
    result = encrypt ? CONFIG_BLOB_E_CIPHER : CONFIG_BLOB_E_AUTH;
    ok = false;
  }
  // The tag exists only once the final call has finished the encryption.
  if (ok && encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    result = CONFIG_BLOB_E_CIPHER;
  }
  EVP_CIPHER_CTX_free(ctx);
  return result;
}

}  // namespace

namespace config_blob {

std::string keyPath() { return hvda::platform::machinePath("config.key"); }

// The target blob is assigned only after encryption has succeeded; a failure before that leaves it
// as it was.
int seal(const CBlob& plain, CBlob& sealed, int method) {
  Key key;
  if (!loadKey(key, true)) {
    return CONFIG_BLOB_E_KEY;
  }
  // compress works in place, so it runs on a copy and the caller's blob stays unchanged.
  CBlob packed(plain);
  if (packed.compress(9) != 0) {
    return CONFIG_BLOB_E_COMPRESS;
  }
  const DWORD length = packed.getSize();
  const size_t total = kMagicSize + kNonceSize + length + kTagSize;
  unsigned char* out = new unsigned char[total];
  std::memcpy(out, method == CONFIG_BLOB_OLD ? kOldMagic : kRegularMagic, kMagicSize);
  unsigned char* nonce = out + kMagicSize;
  // A fresh random nonce is drawn for each blob, since GCM loses its protection when a nonce is
  // used twice with one key. Sealing the same data twice therefore gives different blobs.
  int result = RAND_bytes(nonce, kNonceSize) == 1 ? 0 : CONFIG_BLOB_E_CIPHER;
  if (result == 0) {
    result = crypt(true, key, nonce, associatedData(method), packed.getData(), static_cast<int>(length),
                   nonce + kNonceSize, nonce + kNonceSize + length);
  }
  if (result == 0 && sealed.assign(out, static_cast<DWORD>(total)) != 0) {
    result = CONFIG_BLOB_E_CIPHER;
  }
  OPENSSL_cleanse(out, total);
  delete[] out;
  return result;
}

}  // namespace config_blob

namespace config_blob {

namespace {
constexpr char kSealedTextMark[] = "HVSEALED:";
// The terminator is not counted, so the size is 9 and the Base64 text starts at offset 9.
constexpr size_t kSealedTextMarkSize = sizeof(kSealedTextMark) - 1;
}  // namespace

bool sealText(const CSecretText& secret, std::string& stored) {
  // The result is cleared first, so a failure leaves it empty. An empty secret is stored as an
  // empty string and needs no key.
  stored.clear();
  if (secret.empty()) return true;
  Key key;
  CBlob packed;
  if (!loadKey(key, true) ||
      packed.assign(reinterpret_cast<const BYTE*>(secret.c_str()), static_cast<DWORD>(strlen(secret.c_str()))) != 0 ||
      packed.compress(9) != 0) {
    return false;
  }
  // The nonce is a keyed hash of the text: an unchanged password seals to the
  // same text, so saving an unchanged configuration writes the same document.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  // The hash covers the compressed bytes, which are exactly what gets encrypted, so different
  // payloads practically never share a nonce.
  if (HMAC(EVP_sha256(), key.bytes, static_cast<int>(kKeySize), packed.getData(), packed.getSize(), digest,
           &digestSize) == nullptr) {
    return false;
  }
  const DWORD length = packed.getSize();
  std::vector<unsigned char> out(kMagicSize + kNonceSize + length + kTagSize);
  std::memcpy(out.data(), kRegularMagic, kMagicSize);
  // The first 12 of the 32 digest bytes become the nonce. It is stored in the blob, so opening
  // does not have to derive it.
  std::memcpy(out.data() + kMagicSize, digest, kNonceSize);
  unsigned char* nonce = out.data() + kMagicSize;
  const bool sealedOk = crypt(true, key, nonce, associatedData(CONFIG_BLOB_REGULAR), packed.getData(),
                              static_cast<int>(length), nonce + kNonceSize, nonce + kNonceSize + length) == 0;
  CBlob sealed;
  const bool assigned = sealedOk && sealed.assign(out.data(), static_cast<DWORD>(out.size())) == 0;
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(digest, sizeof(digest));
  if (!assigned) return false;
  std::string text(sealed.getBase64Size(), '\0');
  if (sealed.toBase64(text.data()) != 0) return false;
  // The buffer was sized before encoding, so the string is cut at its terminator to keep padding
  // zeros out of the stored text.
  text.resize(strlen(text.c_str()));
  stored = kSealedTextMark + text;
  return true;
}

// The mark alone decides how the text is read, so a plain value that began with it would be
// treated as sealed. On failure the secret is cleared and false is returned.
bool openText(const char* stored, CSecretText& secret) {
  if (stored == nullptr || strncmp(stored, kSealedTextMark, kSealedTextMarkSize) != 0) {
    secret.assign(stored);
    return true;
  }
  CBlob sealed, plain;
  // The decrypted data carries no terminator, so the last step appends one zero byte; the assign
  // below reads the data as a C string.
  if (sealed.fromBase64(stored + kSealedTextMarkSize) != 0 ||
      decryptConfigBlob(sealed, plain, CONFIG_BLOB_REGULAR) != 0 || plain.append(reinterpret_cast<const BYTE*>(""), 1) != 0) {
    secret.clear();
    return false;
  }
  secret.assign(reinterpret_cast<const char*>(plain.getData()));
  return true;
}

}  // namespace config_blob

int encryptConfigBlob(const CBlob& plain, CBlob& sealed) { return config_blob::seal(plain, sealed, CONFIG_BLOB_REGULAR); }

// The method must be the one used for sealing, because it picks both the expected magic and the
// authenticated data. The output blob is written only when each step has succeeded.
int decryptConfigBlob(const CBlob& sealed, CBlob& plain, int method) {
  const unsigned char* data = sealed.getData();
  const size_t size = sealed.getSize();
  const char* magic = method == CONFIG_BLOB_OLD ? kOldMagic : kRegularMagic;
  // The minimum of 32 bytes also guards the subtraction below, which is unsigned and would wrap to
  // a huge length for a shorter blob. A blob of 132 bytes leaves a payload of 100.
  if (data == nullptr || size < kMagicSize + kNonceSize + kTagSize || std::memcmp(data, magic, kMagicSize) != 0) {
    return CONFIG_BLOB_E_FORMAT;
  }
  Key key;
  if (!loadKey(key, false)) {
    return CONFIG_BLOB_E_KEY;
  }
  const unsigned char* nonce = data + kMagicSize;
  const size_t length = size - kMagicSize - kNonceSize - kTagSize;
  unsigned char* out = new unsigned char[length + 1];
  unsigned char tag[kTagSize];
  // The tag is copied out because crypt takes a pointer it may write to, while the sealed data is
  // const.
  std::memcpy(tag, nonce + kNonceSize + length, kTagSize);
  int result = crypt(false, key, nonce, associatedData(method), nonce + kNonceSize, static_cast<int>(length), out, tag);
  CBlob packed;
  if (result == 0 && packed.assign(out, static_cast<DWORD>(length)) != 0) {
    result = CONFIG_BLOB_E_CIPHER;
  }
  // The buffer holds decrypted bytes, even when the tag check failed, so it is wiped before it is
  // freed.
  OPENSSL_cleanse(out, length + 1);
  delete[] out;
  // Sealing always compresses, so a payload that is not marked as compressed is rejected.
  if (result == 0 && (!packed.isCompressed() || packed.decompress() != 0)) {
    result = CONFIG_BLOB_E_COMPRESS;
  }
  if (result == 0) {
    plain.copyFrom(packed);
  }
  return result;
}
