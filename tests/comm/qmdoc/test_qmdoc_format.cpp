// The QMDOC format: checksums, headers as written and as read, error names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "comm/qmdoc/qmdoc_internal.h"
#include "qmdoc_test_util.h"

using namespace qmdoctest;

namespace qmdoctest {
// Stands outside the unnamed namespace because test_qmdoc_peers.cpp calls it too. The length is
// the source's read position after readHeader, so it holds only while readHeader takes no byte
// past the header. Salt, key hash and content come after that point and are not counted. A header
// that can't be read gives -1; a caller that casts this to size_t for substr gets an
// std::out_of_range exception.
int headerLength(const std::string& doc) {
  PieceSource s;
  s.data = doc;
  // Far larger than the documents here, so the chunk size does not break up the header.
  s.chunk = 1 << 30;
  hvda::qmdoc::Header h;
  if (hvda::qmdoc::readHeader({&s, PieceSource::fn}, &h) != QMDOC_ERR_NOERROR) return -1;
  return static_cast<int>(s.position);
}
}  // namespace qmdoctest

namespace {

const std::string kKey20 = "0123456789abcdefghij";

// Pins the project's own CRC by its results. From a register of 0 a single byte comes back
// unchanged, and empty data leaves the 0 as it was. The 0x80 row also catches a byte widened with
// its sign, which would bring in set high bits.
TEST(QmdocChecksum, Crc16FollowsTheBitRule) {
  struct Case {
    std::string data;
    uint16_t expected;
  } cases[] = {
      {"abc", 0xE99A},
      {std::string(1, '\x80'), 0x0080},
      {"", 0x0000},
      {std::string(1, '\x01'), 0x0001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(c.expected, hvda::qmdoc::crc16Update(0, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()));
  }
  // The common CRC-16 (polynomial 0x1021, initial 0) of "123456789" is 0x31C3; this rule differs.
  std::string check = "123456789";
  // Fails if someone swaps in the common CRC-16, which would make existing documents with this
  // checksum unreadable.
  EXPECT_NE(0x31C3, hvda::qmdoc::crc16Update(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()));
  // Fed in pieces it gives the same value.
  uint16_t r = hvda::qmdoc::crc16Update(0, reinterpret_cast<const uint8_t*>("a"), 1);
  // The value returned for "a" is the seed for "bc". There is no finishing step, so the same
  // number serves as running state and as result, and a caller may split the data anywhere.
  r = hvda::qmdoc::crc16Update(r, reinterpret_cast<const uint8_t*>("bc"), 2);
  EXPECT_EQ(0xE99A, r);
}

TEST(QmdocChecksum, Crc16TrailerIsBigEndianInTheDocument) {
  Encoded e = encode("abc", 0, keyRecord(""), 0, QMDOC_CIPHER_NONE, QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_CRC16);
  ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
  ASSERT_EQ(0, e.closeResult);
  // The substring runs to the end of the document, so equality also proves that nothing follows
  // the trailer: three bytes of content, then 0xE9 and 0x9A, the high byte first.
  EXPECT_EQ("abc" + bytes({0xE9, 0x9A}), e.doc.substr(static_cast<size_t>(headerLength(e.doc))));
  EXPECT_EQ("abc", decodeBuffer(e.doc, "").content);
}

// Each code against its number written out, so a renumbered code fails here.
TEST(QmdocErrors, ValuesAndNamesOfAllCodes) {
  struct Case {
    // The literal number, while code holds the constant. Success is -1 and not 0, so a result must
    // be compared with QMDOC_ERR_NOERROR and never tested for zero.
    int value;
    int code;
    const char* name;
  };
  const Case cases[] = {
      {-1, QMDOC_ERR_NOERROR, "QMDOC_ERR_NOERROR"},
      {-2, QMDOC_ERR_UNKNOWN, "QMDOC_ERR_UNKNOWN"},
      {-3, QMDOC_ERR_ERROR, "QMDOC_ERR_ERROR"},
      {-4, QMDOC_ERR_UNKNOWNCIPHER, "QMDOC_ERR_UNKNOWNCIPHER"},
      {-5, QMDOC_ERR_UNKNOWNCOMPRESS, "QMDOC_ERR_UNKNOWNCOMPRESS"},
      {-6, QMDOC_ERR_UNKNOWNCHECKSUM, "QMDOC_ERR_UNKNOWNCHECKSUM"},
      {-7, QMDOC_ERR_UNKNOWNKEYSETUP, "QMDOC_ERR_UNKNOWNKEYSETUP"},
      {-8, QMDOC_ERR_UNKNOWNKEYHASH, "QMDOC_ERR_UNKNOWNKEYHASH"},
      {-9, QMDOC_ERR_INVALIDPARAM, "QMDOC_ERR_INVALIDPARAM"},
      {-10, QMDOC_ERR_HEADERTOOLARGE, "QMDOC_ERR_HEADERTOOLARGE"},
      {-11, QMDOC_ERR_UNKNOWNHEADER, "QMDOC_ERR_UNKNOWNHEADER"},
      {-12, QMDOC_ERR_INVALIDHEADER, "QMDOC_ERR_INVALIDHEADER"},
      {-13, QMDOC_ERR_OUTOFMEMORY, "QMDOC_ERR_OUTOFMEMORY"},
      {-14, QMDOC_ERR_WRONGCHECKSUM, "QMDOC_ERR_WRONGCHECKSUM"},
      {-15, QMDOC_ERR_TRUNCATEDDATA, "QMDOC_ERR_TRUNCATEDDATA"},
      {-16, QMDOC_ERR_NOTIMPLEMENTED, "QMDOC_ERR_NOTIMPLEMENTED"},
      {-17, QMDOC_ERR_KEYNOTFOUND, "QMDOC_ERR_KEYNOTFOUND"},
      {-18, QMDOC_ERR_KEYHASHMISMATCH, "QMDOC_ERR_KEYHASHMISMATCH"},
      {-19, QMDOC_ERR_CONTINUE, "QMDOC_ERR_CONTINUE"},
      {-20, QMDOC_ERR_COMPRESSFAILURE, "QMDOC_ERR_COMPRESSFAILURE"},
      {-21, QMDOC_ERR_DECOMPRESSFAILURE, "QMDOC_ERR_DECOMPRESSFAILURE"},
      {-22, QMDOC_ERR_INVALIDPKEY, "QMDOC_ERR_INVALIDPKEY"},
      {-23, QMDOC_ERR_IO, "QMDOC_ERR_IO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, c.code) << c.name;
    // Looks the name up by the literal number, so the name table is tied to the numbers
    // independently of the constants.
    EXPECT_STREQ(c.name, qmdoc_errorName(c.value)) << c.value;
  }
  // The numbers on both sides of the range -1 to -23, and some far off, must give the placeholder
  // text instead of a null pointer or a neighbour's name. 0 is among them, as it is no code at
  // all.
  for (int code : {0, 1, -24, -100, 70001}) EXPECT_STREQ("???", qmdoc_errorName(code)) << code;
}

// The header bytes the writer produces.
TEST(QmdocWriter, HeaderBytes) {
  // Eight bytes of magic and two version bytes, 1 and 0. Only the numbered tags of the binary form
  // come after them.
  const std::string bin = "QMDOCBIN" + bytes({1, 0});
  struct Case {
    const char* name;
    // Matters where QMDOC_FLAG_HEADERLAST is set, since the content's length then goes into the
    // header, in the smallest field that holds it. 5 is written as tag 0x08 with one byte, 300 as
    // tag 0x09 with 01 2C, and 70000 as tag 0x0A with 00 01 11 70. The text form writes the same
    // number in decimal as Continuation-Offset.
    std::string content;
    int flags;
    // Written only with QMDOC_FLAG_KEYVERSION. In binary 65535 still fits tag 0x11 with two bytes,
    // FF FF. 65536 is the first value that moves to tag 0x12 with eight bytes, the high byte
    // first. The row with 2^32 shows that the upper half is not lost on the way.
    int64_t version;
    // Passed as plain numbers: cipher 3 is arcfour, compression 1 is deflate, and checksums 2, 4
    // and 5 are crc16, sha1 and md5. The salt is a request, not a promise: without a cipher the
    // writer records a length of 0 whatever was asked for, and it does the same for a negative
    // length.
    int salt, cipher, compression, checksum;
    // Binary fields are a tag byte followed by its value, closed by 0xFF. In "binary all", 00 04
    // is sha1, 01 14 its 20 bytes, 02 03 arcfour, 0C 01 deflate, 0E 00 the key setup, 0F 28 a key
    // hash of 40 bytes, 10 00 its type and 0D 04 the salt length. The order of the fields is
    // pinned as well, because the comparison is byte for byte.
    std::string header;
  } cases[] = {
      {"binary plain", "", QMDOC_FLAG_BINARY, 0, 4, 0, 0, 0, bin + bytes({2, 0, 0x0E, 0, 0x0D, 0, 0xFF})},
      {"binary all", "", QMDOC_FLAG_BINARY | QMDOC_FLAG_KEYHASH, 0, 4, 3, 1, 4,
       bin + bytes({0, 4, 1, 20, 2, 3, 0x0C, 1, 0x0E, 0, 0x0F, 0x28, 0x10, 0, 0x0D, 4, 0xFF})},
      {"binary crc16", "", QMDOC_FLAG_BINARY, 0, 0, 0, 0, 2, bin + bytes({0, 2, 1, 2, 2, 0, 0x0E, 0, 0x0D, 0, 0xFF})},
      {"version 65535", "", QMDOC_FLAG_BINARY | QMDOC_FLAG_KEYVERSION, 65535, 0, 0, 0, 0,
       bin + bytes({2, 0, 0x0E, 0, 0x0D, 0, 0x11, 0xFF, 0xFF, 0xFF})},
      {"version 65536", "", QMDOC_FLAG_BINARY | QMDOC_FLAG_KEYVERSION, 65536, 0, 0, 0, 0,
       bin + bytes({2, 0, 0x0E, 0, 0x0D, 0, 0x12, 0, 0, 0, 0, 0, 1, 0, 0, 0xFF})},
      {"version 2^32", "", QMDOC_FLAG_BINARY | QMDOC_FLAG_KEYVERSION, 0x100000000LL, 0, 0, 0, 0,
       bin + bytes({2, 0, 0x0E, 0, 0x0D, 0, 0x12, 0, 0, 0, 1, 0, 0, 0, 0, 0xFF})},
      {"header last 300", std::string(300, 'x'), QMDOC_FLAG_BINARY | QMDOC_FLAG_HEADERLAST, 0, 0, 0, 0, 0,
       bin + bytes({2, 0, 0x0E, 0, 0x0D, 0, 0x09, 0x01, 0x2C, 0xFF})},
      {"header last 5", "hello", QMDOC_FLAG_BINARY | QMDOC_FLAG_HEADERLAST, 0, 0, 0, 0, 0,
       bin + bytes({2, 0, 0x0E, 0, 0x0D, 0, 0x08, 0x05, 0xFF})},
      {"header last 70000", std::string(70000, 'y'), QMDOC_FLAG_BINARY | QMDOC_FLAG_HEADERLAST, 0, 0, 0, 0, 0,
       bin + bytes({2, 0, 0x0E, 0, 0x0D, 0, 0x0A, 0, 0x01, 0x11, 0x70, 0xFF})},
      {"text plain", "", 0, 0, 0, 0, 0, 0,
       "QMDOC/1.0\nChecksum-Type:none\nChecksum-Length:0\nCipher-Scheme:none\nContent-Type:binary\n"
       "Compression:none\nKey-Setup:sha1/chain\nKey-Salt-Length:0\n\n"},
      {"text all", "", QMDOC_FLAG_KEYHASH | QMDOC_FLAG_KEYVERSION, 1234567890123LL, 8, 3, 1, 5,
       "QMDOC/1.0\nChecksum-Type:md5\nChecksum-Length:16\nCipher-Scheme:arcfour\nContent-Type:binary\n"
       "Compression:deflate\nKey-Setup:sha1/chain\nKey-Hash-Length:40\nKey-Hash-Type:sha1/20\n"
       "Key-Salt-Length:8\nKey-Version:1234567890123\n\n"},
      {"text header last 300", std::string(300, 'x'), QMDOC_FLAG_HEADERLAST, 0, 0, 0, 0, 0,
       "QMDOC/1.0\nChecksum-Type:none\nChecksum-Length:0\nCipher-Scheme:none\nContent-Type:binary\n"
       "Compression:none\nKey-Setup:sha1/chain\nKey-Salt-Length:0\nContinuation-Offset:300\n\n"},
      // Cipher none drops the key hash and the salt.
      {"none drops key hash", "", QMDOC_FLAG_KEYHASH, 0, 16, 0, 0, 0,
       "QMDOC/1.0\nChecksum-Type:none\nChecksum-Length:0\nCipher-Scheme:none\nContent-Type:binary\n"
       "Compression:none\nKey-Setup:sha1/chain\nKey-Salt-Length:0\n\n"},
      // A negative salt length becomes 0.
      {"negative salt", "", QMDOC_FLAG_BINARY, 0, -5, 3, 0, 0, bin + bytes({2, 3, 0x0E, 0, 0x0D, 0, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode(c.content, c.flags, keyRecord(kKey20, c.version), c.salt, c.cipher, c.compression, c.checksum);
    ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
    ASSERT_EQ(0, e.closeResult);
    // Asserted first, so that a short document is reported by its size and not as a confusing
    // difference of bytes.
    ASSERT_GE(e.doc.size(), c.header.size());
    // Only the front is compared. Salt, key hash and enciphered content follow the header and are
    // checked by decoding elsewhere.
    EXPECT_EQ(c.header, e.doc.substr(0, c.header.size()));
    // The reader must stop exactly where the writer ended, otherwise the first bytes of the
    // content would be taken for header or the other way round.
    EXPECT_EQ(static_cast<int>(c.header.size()), headerLength(e.doc));
    if (c.flags & QMDOC_FLAG_HEADERLAST) {
      // These rows have neither checksum nor salt, so the content must be all that follows the
      // header. For "hello" that is 19 bytes of header and 5 of content, 24 in all.
      EXPECT_EQ(c.header.size() + c.content.size(), e.doc.size());
    }
  }
}

// Builds the trailer with zlib and not with the codec, so that a codec wrong in both directions
// can't agree with itself. The high byte goes first: "hello" has the CRC 0x3610A686 and gives 36
// 10 A6 86. The masks matter because uLong can be wider than 32 bits.
std::string crc32Trailer(const std::string& s) {
  uLong v = crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  return bytes({static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// Documents made by hand, as another writer may send them, and what the reader makes of them.
TEST(QmdocReader, HeaderChecks) {
  const std::string text = "QMDOC/1.0\n";
  // The two fields a text document can't do without; rows that leave one out expect
  // QMDOC_ERR_INVALIDHEADER. The empty line that ends the header is left to each row, so further
  // fields can be added behind these. The 40 bytes also enter the size limit rows: 10 for the
  // first line, 40 here, 13 for "Content-Type:", 959 letters and 2 newlines make 1024, which is
  // accepted, and one letter more is refused.
  const std::string plainFields = "Cipher-Scheme:none\nKey-Setup:sha1/chain\n";
  const std::string bin = "QMDOCBIN" + bytes({1, 0});
  // The same minimum in binary: tag 2 for the cipher and tag 0x0E for the key setup. It carries no
  // 0xFF, because rows append their own tags before closing the header.
  const std::string binPlain = bytes({2, 0, 0x0E, 0});
  // Type and length must come together, so the crc rows use this pair. The reader takes the
  // trailer's size from the type, which is why a length of 99 still decodes.
  const std::string crc = "Checksum-Type:crc32\nChecksum-Length:4\n";
  // The rows go from the text form to the binary form, and within each from the first line over
  // required fields, paired fields and ranges to size limits. When a new field or value is allowed
  // in the reader, the row that now expects a refusal has to change with it.
  struct Case {
    const char* name;
    // One-byte numbers in binary headers are signed: 0x90 as a salt length is -112 and is refused,
    // and 0xFF is -1, which stands for an absent field. The eight-byte content length works alike,
    // so 2^63 is refused as negative and all ones read as absent. In text a number may have blanks
    // in front and junk behind: "  3xyz" gives 3, the reader skips "sss" as salt, and "hi"
    // remains.
    std::string doc;
    // The rows write success as the bare -1, the value of QMDOC_ERR_NOERROR.
    int expected;
    // Compared only where the content is meant to arrive, on success and, when read as a stream,
    // before QMDOC_ERR_CONTINUE. The error rows leave it empty, which says nothing about what the
    // decoder handed out before it failed.
    std::string content;
  } cases[] = {
      {"minimal text", text + plainFields + "\nhello", -1, "hello"},
      {"lower-case first line", "qmdoc/1.0\n" + plainFields + "\nhi", -1, "hi"},
      {"first line with CR", "QMDOC/1.0\r\n" + plainFields + "\nhi", QMDOC_ERR_UNKNOWNHEADER, ""},
      {"other first line", "QMDOC/2.0\n" + plainFields + "\nhi", QMDOC_ERR_UNKNOWNHEADER, ""},
      {"short first line", "abc\nxxxxxxxxxxxx", QMDOC_ERR_UNKNOWNHEADER, ""},
      {"no Key-Setup", text + "Cipher-Scheme:none\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"Key-Setup with a blank", text + "Cipher-Scheme:none\nKey-Setup:sha1/chain \n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"Key-Setup in capitals", text + "Cipher-Scheme:none\nKey-Setup:SHA1/CHAIN\n\nhi", -1, "hi"},
      {"no Cipher-Scheme", text + "Key-Setup:sha1/chain\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"unknown Cipher-Scheme text", text + "Cipher-Scheme:rot13\nKey-Setup:sha1/chain\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"aes named", text + "Cipher-Scheme:aes128/cbc/pkcs5\nKey-Setup:sha1/chain\n\nhi", QMDOC_ERR_UNKNOWNCIPHER, ""},
      {"blowfish named", text + "Cipher-Scheme:blowfish/cbc/pkcs5\nKey-Setup:sha1/chain\n\nhi", QMDOC_ERR_UNKNOWNCIPHER, ""},
      {"fields in another order, names in any case", text + "key-setup:sha1/chain\nCIPHER-SCHEME:None\n\nhi", -1, "hi"},
      {"later line replaces earlier", text + "Cipher-Scheme:aes128/cbc/pkcs5\n" + plainFields + "\nhi", -1, "hi"},
      {"line without colon", text + plainFields + "Garbage\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"unknown name", text + plainFields + "X-Other:1\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"name with a blank", text + plainFields + "Compression :none\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"unknown Compression reads as none", text + plainFields + "Compression:lzma\n\nhi", -1, "hi"},
      {"unknown Checksum-Type alone reads as none", text + plainFields + "Checksum-Type:crc64\n\nhi", -1, "hi"},
      {"unknown Checksum-Type with length", text + plainFields + "Checksum-Type:crc64\nChecksum-Length:8\n\nhi",
       QMDOC_ERR_INVALIDHEADER, ""},
      {"Checksum-Length alone", text + plainFields + "Checksum-Length:4\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"Checksum-Type alone", text + plainFields + "Checksum-Type:crc32\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"crc32 trailer", text + plainFields + crc + "\nhello" + crc32Trailer("hello"), -1, "hello"},
      {"trailer length from the type, not the field",
       text + plainFields + "Checksum-Type:crc32\nChecksum-Length:99\n\nhello" + crc32Trailer("hello"), -1, "hello"},
      {"wrong crc32", text + plainFields + crc + "\nhellp" + crc32Trailer("hello"), QMDOC_ERR_WRONGCHECKSUM, ""},
      {"content shorter than trailer", text + plainFields + crc + "\nabc", QMDOC_ERR_TRUNCATEDDATA, ""},
      {"Key-Hash-Type alone", text + plainFields + "Key-Hash-Type:sha1/20\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"Key-Hash-Length alone", text + plainFields + "Key-Hash-Length:40\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"Key-Hash-Length 513", text + plainFields + "Key-Hash-Length:513\nKey-Hash-Type:sha1/20\n\nhi",
       QMDOC_ERR_INVALIDHEADER, ""},
      {"Key-Hash-Length 39", text + plainFields + "Key-Hash-Length:39\nKey-Hash-Type:sha1/20\n\n" + std::string(39, 'k'),
       QMDOC_ERR_KEYHASHMISMATCH, ""},
      {"key hash truncated", text + plainFields + "Key-Hash-Length:40\nKey-Hash-Type:sha1/20\n\nshort",
       QMDOC_ERR_TRUNCATEDDATA, ""},
      {"Key-Salt-Length 64", text + plainFields + "Key-Salt-Length:64\n\n" + std::string(64, 's') + "hi", -1, "hi"},
      {"Key-Salt-Length 65", text + plainFields + "Key-Salt-Length:65\n\n" + std::string(65, 's'), QMDOC_ERR_INVALIDHEADER, ""},
      {"Key-Salt-Length -2", text + plainFields + "Key-Salt-Length:-2\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"Key-Salt-Length huge", text + plainFields + "Key-Salt-Length:99999999999\n\nhi", QMDOC_ERR_INVALIDHEADER, ""},
      {"number with blanks and junk", text + plainFields + "Key-Salt-Length:  3xyz\n\nssshi", -1, "hi"},
      {"salt truncated", text + plainFields + "Key-Salt-Length:8\n\nsalt", QMDOC_ERR_TRUNCATEDDATA, ""},
      {"Content-Length ignored", text + plainFields + "Content-Length:1\n\nhello", -1, "hello"},
      {"Content-Length -2", text + plainFields + "Content-Length:-2\n\nhello", QMDOC_ERR_INVALIDHEADER, ""},
      {"Continuation-Offset -2", text + plainFields + "Continuation-Offset:-2\n\nhello", QMDOC_ERR_INVALIDHEADER, ""},
      {"Content-Type base64 not decoded", text + plainFields + "Content-Type:base64\n\naGk=", -1, "aGk="},
      {"text header never ends", text + plainFields + std::string(2000, 'a'), QMDOC_ERR_HEADERTOOLARGE, ""},
      {"text header of 1024 bytes",
       text + plainFields + "Content-Type:" + std::string(1024 - 10 - plainFields.size() - 13 - 2, 'b') + "\n\nhi", -1,
       "hi"},
      {"text header of 1025 bytes",
       text + plainFields + "Content-Type:" + std::string(1024 - 10 - plainFields.size() - 13 - 1, 'b') + "\n\nhi",
       QMDOC_ERR_HEADERTOOLARGE, ""},
      {"text header ends early", text + plainFields, QMDOC_ERR_TRUNCATEDDATA, ""},
      {"only QMDOCBIN", "QMDOCBIN", QMDOC_ERR_TRUNCATEDDATA, ""},
      {"seven bytes", "QMDOCBI", QMDOC_ERR_TRUNCATEDDATA, ""},
      {"magic in lower case is a text header", "qmdocbin" + bytes({1, 0}) + "\n" + binPlain,
       QMDOC_ERR_UNKNOWNHEADER, ""},
      {"minimal binary", bin + binPlain + bytes({0xFF}) + "hi", -1, "hi"},
      {"binary version 01 01", "QMDOCBIN" + bytes({1, 1}) + binPlain + bytes({0xFF}), QMDOC_ERR_UNKNOWNHEADER, ""},
      {"binary version 02 00", "QMDOCBIN" + bytes({2, 0}) + binPlain + bytes({0xFF}), QMDOC_ERR_UNKNOWNHEADER, ""},
      {"binary tag 19", bin + binPlain + bytes({19, 0, 0xFF}), QMDOC_ERR_INVALIDHEADER, ""},
      {"binary tag 254", bin + binPlain + bytes({254, 0, 0xFF}), QMDOC_ERR_INVALIDHEADER, ""},
      {"binary tag 7 skipped", bin + bytes({7, 0xFF}) + binPlain + bytes({7, 2, 0xFF}) + "hi", -1, "hi"},
      {"binary without end tag", bin + binPlain, QMDOC_ERR_TRUNCATEDDATA, ""},
      {"binary value missing", bin + binPlain + bytes({5, 0, 0}), QMDOC_ERR_TRUNCATEDDATA, ""},
      {"binary header too large", bin + binPlain + [] {
         std::string s;
         // Tag 7 is skipped together with its one value byte, so it fills up the header without
         // changing its meaning. Eighty pairs make 10 + 4 + 160 + 1 = 175 bytes, well past the
         // limit.
         for (int k = 0; k < 80; ++k) s += bytes({7, 0});
         return s;
       }() + bytes({0xFF}), QMDOC_ERR_HEADERTOOLARGE, ""},
      {"binary header of 159 bytes", bin + binPlain + [] {
         std::string s;
         // 72 pairs make 10 + 4 + 144 + 1 = 159 bytes, the longest header that the rows show as
         // accepted.
         for (int k = 0; k < 72; ++k) s += bytes({7, 0});
         return s;
       }() + bytes({0xFF}) + "hi", -1, "hi"},
      {"binary header of 160 bytes", bin + binPlain + [] {
         std::string s;
         // The same 144 bytes of filling, but then a last tag 7 whose value is 0xFF. That 0xFF is
         // a value and not the end tag, so 160 bytes have gone by without an end. The size limit
         // must win here over QMDOC_ERR_TRUNCATEDDATA, although the input stops at the same place.
         for (int k = 0; k < 72; ++k) s += bytes({7, 0});
         return s;
       }() + bytes({7, 0xFF}), QMDOC_ERR_HEADERTOOLARGE, ""},
      {"binary no cipher", bin + bytes({0x0E, 0, 0xFF}) + "hi", QMDOC_ERR_INVALIDHEADER, ""},
      {"binary cipher 1", bin + bytes({2, 1, 0x0E, 0, 0xFF}) + "hi", QMDOC_ERR_UNKNOWNCIPHER, ""},
      {"binary cipher 9", bin + bytes({2, 9, 0x0E, 0, 0xFF}) + "hi", QMDOC_ERR_UNKNOWNCIPHER, ""},
      {"binary compression 2", bin + binPlain + bytes({0x0C, 2, 0xFF}) + "hi", QMDOC_ERR_UNKNOWNCOMPRESS, ""},
      {"binary checksum 7", bin + binPlain + bytes({0, 7, 1, 4, 0xFF}) + "hi", QMDOC_ERR_UNKNOWNCHECKSUM, ""},
      {"binary checksum length 0x80 is only checked for presence",
       bin + binPlain + bytes({0, 1, 1, 0x80, 0xFF}) + "hello" + crc32Trailer("hello"), -1, "hello"},
      {"binary checksum length 0xFF reads as absent", bin + binPlain + bytes({0, 1, 1, 0xFF, 0xFF}) + "hi",
       QMDOC_ERR_INVALIDHEADER, ""},
      {"binary key-hash type 1", bin + binPlain + bytes({0x0F, 40, 0x10, 1, 0xFF}) + std::string(40, 'k'),
       QMDOC_ERR_UNKNOWNKEYHASH, ""},
      {"binary key setup 1 without cipher", bin + bytes({2, 0, 0x0E, 1, 0xFF}) + "hi", -1, "hi"},
      {"binary key setup 1 with arcfour", bin + bytes({2, 3, 0x0E, 1, 0xFF}) + "hi", QMDOC_ERR_UNKNOWNKEYSETUP, ""},
      {"binary no key setup", bin + bytes({2, 0, 0xFF}) + "hi", QMDOC_ERR_INVALIDHEADER, ""},
      {"binary salt 65", bin + binPlain + bytes({0x0D, 65, 0xFF}), QMDOC_ERR_INVALIDHEADER, ""},
      {"binary salt 0x90 is negative", bin + binPlain + bytes({0x0D, 0x90, 0xFF}), QMDOC_ERR_INVALIDHEADER, ""},
      {"binary content length tags", bin + binPlain + bytes({3, 1, 4, 0, 1, 5, 0, 0, 0, 1, 6, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF}) + "hi",
       -1, "hi"},
      {"binary content length 2^63", bin + binPlain + bytes({6, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xFF}) + "hi",
       QMDOC_ERR_INVALIDHEADER, ""},
      {"binary content length all ones reads as absent",
       bin + binPlain + bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + "hi", -1, "hi"},
      {"binary continuation in one byte", bin + binPlain + bytes({8, 2, 0xFF}) + "hi", QMDOC_ERR_CONTINUE, "hi"},
      {"binary continuation in eight bytes", bin + binPlain + bytes({11, 0, 0, 0, 0, 0, 0, 0, 2, 0xFF}) + "hi",
       QMDOC_ERR_CONTINUE, "hi"},
      {"text continuation", text + plainFields + "Continuation-Offset:2\n\nhi", QMDOC_ERR_CONTINUE, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a key, even though most name no cipher. The row with arcfour and key setup 1
    // therefore fails for its key setup and not for want of a key.
    Decoded d = decodeBuffer(c.doc, kKey20);
    EXPECT_EQ(c.expected, d.result) << qmdoc_errorName(d.result);
    if (c.expected == QMDOC_ERR_NOERROR) {
      EXPECT_EQ(c.content, d.content);
    }
    // Read piece by piece the result is the same.
    PieceSource s;
    s.data = c.doc;
    // Here the chunk size is the source's default and not the huge one of headerLength, so fields,
    // trailer and content can be split between reads. An error that depends on how much arrives at
    // once would differ from the buffer result above. The row's expectation covers the failures
    // too: a refused header must still leave the source closed exactly once.
    Decoded p = decodeStream(s, kKey20, 3);
    EXPECT_EQ(c.expected, p.result) << qmdoc_errorName(p.result);
    // Unlike the buffer check above, this one includes the continuation rows: both bytes of "hi"
    // must be delivered before the reader reports QMDOC_ERR_CONTINUE.
    if (c.expected == QMDOC_ERR_NOERROR || c.expected == QMDOC_ERR_CONTINUE) {
      EXPECT_EQ(c.content, p.content);
    }
    // The source is closed once, except behind a Continuation-Offset, where it stays open.
    EXPECT_EQ(c.expected == QMDOC_ERR_CONTINUE ? 0 : 1, s.closes);
  }
}

// No input at all counts as a bad argument, while a single missing byte, as in the row with
// "QMDOCBI", counts as truncated data. Only the buffer decoder is pinned here, not the stream.
TEST(QmdocReader, EmptyInputIsInvalidParam) {
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, decodeBuffer("", kKey20).result);
}

}  // namespace
