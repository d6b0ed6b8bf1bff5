// The QMDOC codec: round trips, piecewise and truncated input, Continuation-Offset,
// key handling and the library's streams.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "comm/qmdoc/qmdoc_internal.h"
#include "qmdoc_test_util.h"
#include "support/test_env.h"

using namespace qmdoctest;

namespace {

// Twenty bytes long. LookupProbe::fn copies a literal 20 bytes from it and several
// qmdoc_newKeySource calls pass 20 as its length, so a key of another length means changing those
// too. The wrong key in the WrongKeys test has the same length, so only its bytes differ.
const std::string kKey20 = "0123456789abcdefghij";

// XML-like text with numbers: compressible like the protocol's messages, and
// quick for deflate at level 9 (endless repeats of a few words are not).
std::string sampleText(size_t size, unsigned seed = 1) {
  // Six entries, matching the rng() % 6 below; change both together.
  static const char* words[] = {"<policy name=\"", "\" value=\"", "\"/>\n", "<agent id=\"", "server", "sync"};
  std::mt19937 rng(seed);
  std::string s;
  // A word and a number are added per turn, so the loop usually ends past the wanted size and the
  // resize cuts back to it, often in the middle of a tag. The standard fixes mt19937's output, so
  // a size and seed give the same text on every run, and a failure can be repeated.
  while (s.size() < size) {
    s += words[rng() % 6];
    s += std::to_string(rng() % 100000);
  }
  s.resize(size);
  return s;
}

// Bytes of every value, which deflate cannot shrink; the seed keeps them the same from run to run.
std::string randomBytes(size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One variation of the header: the flags and the salt length handed to the encoder. The text or
// binary choice is not part of it; roundTripEveryCombination adds that flag itself.
struct Options {
  const char* name;
  int flags;
  int salt;
};

// The count at the end of roundTripEveryCombination has the 4 entries of this table as a factor,
// so adding a row means changing that product.
const Options kOptions[] = {
    {"bare", 0, 0},
    {"salt", 0, 8},
    {"salt+keyhash+version", QMDOC_FLAG_KEYHASH | QMDOC_FLAG_KEYVERSION, 64},
    {"header last with all", QMDOC_FLAG_KEYHASH | QMDOC_FLAG_KEYVERSION | QMDOC_FLAG_HEADERLAST, 4},
};

// Printable characters at random: deflate at level 9 stays quick on them.
std::string randomText(size_t size) {
  // 26 + 26 + 10 + 2 = 64 characters, so % 64 reaches each of them and never the terminating zero.
  // 64 equally likely characters carry 6 bits per byte, so deflate can bring the text to about 3/4
  // of its size, which leaves room under the 4/5 bound checked in the round trips.
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789<>";
  std::mt19937 rng(5);
  std::string s(size, ' ');
  for (auto& c : s) c = alphabet[rng() % 64];
  return s;
}

// Encodes and decodes each mix of cipher, compression, checksum, option row and content for one
// header form. A failing ASSERT returns from this helper at once, so the remaining mixes and the
// count are then not checked.
void roundTripEveryCombination(bool binary) {
  const std::string big = randomText(1 << 20);
  // The two extremes: no content at all, and 1 MiB, which takes many reads of 4096 bytes to get
  // back.
  const std::string contents[] = {"", big};
  int count = 0;
  for (int cipher : {QMDOC_CIPHER_NONE, QMDOC_CIPHER_ARCFOUR})
    for (int compression : {QMDOC_COMPRESS_NONE, QMDOC_COMPRESS_DEFLATE})
      for (int checksum = QMDOC_CHECKSUM_NONE; checksum <= QMDOC_CHECKSUM_MD5; ++checksum)
          for (const auto& o : kOptions)
            for (const auto& content : contents) {
              SCOPED_TRACE(testing::Message() << "cipher " << cipher << " compression " << compression << " checksum "
                                              << checksum << (binary ? " binary " : " text ") << o.name << " size "
                                              << content.size());
              int flags = o.flags | (binary ? QMDOC_FLAG_BINARY : 0);
              Encoded e = encode(content, flags, keyRecord(kKey20, 77), o.salt, cipher, compression, checksum);
              ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
              ASSERT_EQ(0, e.closeResult);
              // For a header-last document success is QMDOC_ERR_CONTINUE, which also tells the
              // caller that the source is still open behind the document.
              int expected = (flags & QMDOC_FLAG_HEADERLAST) ? QMDOC_ERR_CONTINUE : QMDOC_ERR_NOERROR;
              if (expected == QMDOC_ERR_NOERROR) {
                Decoded d = decodeBuffer(e.doc, kKey20);
                ASSERT_EQ(QMDOC_ERR_NOERROR, d.result) << qmdoc_errorName(d.result);
                ASSERT_TRUE(d.content == content);
              } else {
                // Only the result can be compared here: the decodeBuffer helper fills in content
                // for QMDOC_ERR_NOERROR alone. The content of header-last documents is checked
                // through the stream below.
                EXPECT_EQ(QMDOC_ERR_CONTINUE, decodeBuffer(e.doc, kKey20).result);
              }
              PieceSource s;
              s.data = e.doc;
              s.chunk = 1 << 20;
              Decoded p = decodeStream(s, kKey20, 4096);
              // decodeStream replaces the set-up's result with the error of a failing read, so
              // equality here also means that reading went through to the end, where a wrong
              // checksum would have shown.
              ASSERT_EQ(expected, p.result) << qmdoc_errorName(p.result);
              ASSERT_TRUE(p.content == content);
              if (!content.empty()) {
                // The first 100 characters may appear unchanged in the document only when it is
                // neither enciphered nor compressed. With either of them, finding the text would
                // mean that the step was skipped.
                bool visible = e.doc.find(content.substr(0, 100)) != std::string::npos;
                EXPECT_EQ(cipher == QMDOC_CIPHER_NONE && compression == QMDOC_COMPRESS_NONE, visible);
                if (compression == QMDOC_COMPRESS_DEFLATE) {
                  // For 1048576 characters the limit is 838860 bytes, while 6 bits per character
                  // come to about 786432.
                  EXPECT_LT(e.doc.size(), content.size() * 4 / 5);
                }
              }
              ++count;
            }
  // 2 ciphers, 2 compressions, 6 checksums, 4 option rows and 2 contents make 192. The checksum
  // loop runs over a range of constants, so this notices when a constant is added or renumbered
  // between its ends.
  EXPECT_EQ(2 * 2 * 6 * 4 * 2, count);
}

TEST(QmdocRoundTrip, EveryCombinationTextHeader) { roundTripEveryCombination(false); }
TEST(QmdocRoundTrip, EveryCombinationBinaryHeader) { roundTripEveryCombination(true); }

// One byte at a time from the source, odd read sizes from the entry stream:
// the same content and result as the whole buffer.
TEST(QmdocRoundTrip, DecodingInPiecesEqualsWhole) {
  // 53000 bytes in all: a part that deflate shrinks well, then a tail that it cannot shrink.
  const std::string content = sampleText(50000, 3) + randomBytes(3000);
  struct Case {
    int flags, cipher, compression, checksum;
  } cases[] = {
      {QMDOC_FLAG_BINARY | QMDOC_FLAG_KEYHASH, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1},
      {QMDOC_FLAG_KEYHASH | QMDOC_FLAG_KEYVERSION, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_MD5},
      {0, QMDOC_CIPHER_NONE, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_CRC16},
      {QMDOC_FLAG_BINARY, QMDOC_CIPHER_NONE, QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_ADLER32},
      {QMDOC_FLAG_HEADERLAST, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_CRC32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " checksum " << c.checksum);
    Encoded e = encode(content, c.flags, keyRecord(kKey20), 4, c.cipher, c.compression, c.checksum);
    ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
    PieceSource whole;
    whole.data = e.doc;
    // Larger than any request, so each read gets all it asks for as long as the data lasts. This
    // run gives the result the piecewise runs are compared with.
    whole.chunk = 1 << 30;
    Decoded w = decodeStream(whole, kKey20, 1 << 16);
    // Neither 7 nor 1024 divides 53000: the remainders are 3 and 776, so the content does not end
    // on a multiple of those read sizes.
    for (int readSize : {1, 7, 1024}) {
      PieceSource s;
      s.data = e.doc;
      s.chunk = 1;
      Decoded p = decodeStream(s, kKey20, readSize);
      EXPECT_EQ(w.result, p.result);
      EXPECT_TRUE(p.content == content);
      // The decoder has taken the document to its last byte, trailer included. PieceSource cannot
      // hand out more than it holds, so only reading too little could fail this.
      EXPECT_EQ(e.doc.size(), s.position);
    }
    // A damaged trailer: all the content is handed out before the failure at the end.
    std::string damaged = e.doc;
    // Just the row with neither cipher nor compression qualifies. Its content is stored as it is,
    // so the changed last byte can affect the checksum but not a decipher or inflate step, and the
    // expected error is certain.
    if (c.cipher == QMDOC_CIPHER_NONE && c.compression == QMDOC_COMPRESS_NONE) {
      // Flipping one bit guarantees a byte different from the one that was there.
      damaged.back() = static_cast<char>(damaged.back() ^ 1);
      PieceSource s;
      s.data = damaged;
      Decoded p = decodeStream(s, kKey20, 5);
      EXPECT_EQ(QMDOC_ERR_WRONGCHECKSUM, p.result);
      // A failing read adds nothing to content, so full equality means that the error came in a
      // read of its own, after the last content bytes had been handed out.
      EXPECT_TRUE(p.content == content);
    }
  }
}

TEST(QmdocRoundTrip, TruncationAtEveryByteIsAnError) {
  // Kept short because each proper prefix of each document is decoded, header-last ones twice.
  const std::string content = sampleText(300, 9);
  struct Case {
    int flags, cipher, compression, checksum;
  } cases[] = {
      {QMDOC_FLAG_BINARY | QMDOC_FLAG_KEYHASH, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1},
      {QMDOC_FLAG_KEYHASH | QMDOC_FLAG_KEYVERSION, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_MD5},
      {0, QMDOC_CIPHER_NONE, QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_CRC32},
      {QMDOC_FLAG_BINARY, QMDOC_CIPHER_NONE, QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_CRC16},
      {QMDOC_FLAG_BINARY, QMDOC_CIPHER_NONE, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_NONE},
      {0, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_ADLER32},
      {QMDOC_FLAG_BINARY | QMDOC_FLAG_HEADERLAST, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " checksum " << c.checksum);
    Encoded e = encode(content, c.flags, keyRecord(kKey20), 4, c.cipher, c.compression, c.checksum);
    ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
    // Starts at 0, so empty input counts as a truncation too, and stops one byte short of the
    // whole document, the only length allowed to succeed.
    for (size_t n = 0; n < e.doc.size(); ++n) {
      Decoded d = decodeBuffer(e.doc.substr(0, n), kKey20);
      ASSERT_NE(QMDOC_ERR_NOERROR, d.result) << "truncated at " << n;
      // decodeBuffer refuses every header-last document, with QMDOC_ERR_CONTINUE
      // once its set-up succeeds; read those through the stream.
      if (c.flags & QMDOC_FLAG_HEADERLAST) {
        PieceSource s;
        s.data = e.doc.substr(0, n);
        s.chunk = 64;
        // Overwrites the buffer result, so the check for QMDOC_ERR_CONTINUE below judges the
        // stream. If set-up said QMDOC_ERR_CONTINUE, one of the reads must still have failed and
        // replaced it.
        d = decodeStream(s, kKey20, 1000);
        ASSERT_NE(QMDOC_ERR_NOERROR, d.result) << "truncated at " << n;
      }
      ASSERT_NE(QMDOC_ERR_CONTINUE, d.result) << "truncated at " << n;
    }
  }
}

// Reads a document through qmdoc_decode from the given source: the set-up's
// result, the content handed out, and the result that ended the reading.
struct Read {
  // The set-up's result and the final read's result are kept apart, where decodeStream folds them
  // into one. That is what lets the two sources be compared stage by stage. When set-up fails,
  // content stays empty and end stays 0.
  int setup = 0;
  std::string content;
  int end = 0;
};

// Takes any source and does not own it: after a set-up result of QMDOC_ERR_CONTINUE the caller
// still has to close it.
Read readThrough(void* source, QMDocStreamFn sourceFn, const std::string& key, int readSize) {
  Read r;
  QMDocKeySource* keys = nullptr;
  QMDocKeyLookupFn lookup = nullptr;
  qmdoc_newKeySource(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), &keys,
                     &lookup);
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  r.setup = qmdoc_decode(source, sourceFn, &entry, &entryFn, keys, lookup);
  // The entry stream is used and closed after these two results only.
  if (r.setup == QMDOC_ERR_NOERROR || r.setup == QMDOC_ERR_CONTINUE) {
    std::string piece(static_cast<size_t>(readSize), '\0');
    // Runs until a read gives no bytes, so end finishes as 0 for a proper end or as the negative
    // error code. The bytes of earlier reads stay in content either way.
    do {
      r.end = entryFn(entry, reinterpret_cast<unsigned char*>(piece.data()), readSize, QMDOC_MODE_DATA);
      if (r.end > 0) r.content.append(piece.data(), static_cast<size_t>(r.end));
    } while (r.end > 0);
    entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE);
  }
  QMDocUtils_FreeMem(keys);
  return r;
}

// The memory source lets inflate take wide steps; truncated documents must
// still get the answers of the 4-byte steps any other source gets: the same
// set-up result (QMDOC_ERR_CONTINUE for a header-last document whose first
// bytes inflate), the same content handed out before the failure, the same
// failure. decodeBuffer says QMDOC_ERR_CONTINUE for the header-last ones.
TEST(QmdocMemorySource, TruncatedDocumentsAnswerAsOverAnyOtherSource) {
  const std::string content = sampleText(20000, 4);
  struct Case {
    int flags, cipher;
  } cases[] = {
      {QMDOC_FLAG_BINARY | QMDOC_FLAG_HEADERLAST | QMDOC_FLAG_KEYHASH, QMDOC_CIPHER_ARCFOUR},
      {QMDOC_FLAG_HEADERLAST, QMDOC_CIPHER_NONE},
      {QMDOC_FLAG_BINARY, QMDOC_CIPHER_ARCFOUR},
      {0, QMDOC_CIPHER_NONE},
  };
  for (const auto& c : cases) {
    Encoded e = encode(content, c.flags, keyRecord(kKey20), 4, c.cipher, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1);
    ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
    const size_t header = static_cast<size_t>(headerLength(e.doc));
    int continued = 0;
    // Cuts begin where the header ends, so each leaves the header whole. 53 is one more than a
    // multiple of 4, so successive cuts move by one place within a 4-byte step and all four
    // positions are covered without trying each length.
    for (size_t n = header; n < e.doc.size(); n += 53) {
      SCOPED_TRACE(testing::Message() << "flags " << c.flags << " truncated at " << n << " of " << e.doc.size());
      const std::string doc = e.doc.substr(0, n);
      PieceSource narrow;
      narrow.data = doc;
      narrow.chunk = 1;
      Read expected = readThrough(&narrow, PieceSource::fn, kKey20, 1000);
      void* src = nullptr;
      QMDocStreamFn srcFn = nullptr;
      ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_openMemorySource(reinterpret_cast<const unsigned char*>(doc.data()),
                                                          static_cast<int>(doc.size()), &src, &srcFn));
      Read wide = readThrough(src, srcFn, kKey20, 1000);
      // After QMDOC_ERR_CONTINUE the source outlives the entry stream and is closed here. After
      // other results the decoder has closed it already, which the KeyLookup test verifies by
      // counting.
      if (wide.setup == QMDOC_ERR_CONTINUE) srcFn(src, nullptr, 0, QMDOC_MODE_CLOSE);
      ASSERT_EQ(expected.setup, wide.setup) << qmdoc_errorName(wide.setup);
      ASSERT_EQ(expected.end, wide.end) << qmdoc_errorName(wide.end);
      ASSERT_EQ(expected.content.size(), wide.content.size());
      ASSERT_TRUE(expected.content == wide.content);
      // Whatever came out before the failure must be a true beginning of the content. An empty
      // result passes as well, which is right for cuts that yield nothing.
      ASSERT_EQ(0, content.compare(0, wide.content.size(), wide.content));
      if (c.flags & QMDOC_FLAG_HEADERLAST) {
        // The buffer call reports the set-up's answer for a header-last document, be it
        // QMDOC_ERR_CONTINUE or the error that set-up met.
        ASSERT_EQ(expected.setup, decodeBuffer(doc, kKey20).result);
        if (expected.setup == QMDOC_ERR_CONTINUE) ++continued;
      }
    }
    if (c.flags & QMDOC_FLAG_HEADERLAST) {
      // Keeps the comparison from passing on set-up failures alone: more than 100 of the cuts must
      // get as far as handing out content. At 53 bytes a step this needs a document of over 5300
      // bytes, so a much smaller sample would fail here.
      EXPECT_GT(continued, 100);
    }
  }
}

TEST(QmdocContinuation, SourceStaysPositionedAfterTheDocument) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    const std::string content = sampleText(5000);
    Encoded e = encode(content, QMDOC_FLAG_HEADERLAST | QMDOC_FLAG_KEYHASH | (binary ? QMDOC_FLAG_BINARY : 0),
                       keyRecord(kKey20), 4, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1);
    ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
    void* src = nullptr;
    QMDocStreamFn srcFn = nullptr;
    // The four extra bytes play the part of whatever follows a document in a longer stream.
    const std::string stream = e.doc + "NEXT";
    ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_openMemorySource(reinterpret_cast<const unsigned char*>(stream.data()),
                                                        static_cast<int>(stream.size()), &src, &srcFn));
    QMDocKeySource* keys = nullptr;
    QMDocKeyLookupFn lookup = nullptr;
    ASSERT_EQ(QMDOC_ERR_NOERROR,
              qmdoc_newKeySource(reinterpret_cast<const unsigned char*>(kKey20.data()), 20, &keys, &lookup));
    void* entry = nullptr;
    QMDocStreamFn entryFn = nullptr;
    ASSERT_EQ(QMDOC_ERR_CONTINUE, qmdoc_decode(src, srcFn, &entry, &entryFn, keys, lookup));
    // Close after reading part of the content only: the source still stands after the document.
    unsigned char buf[100];
    // 100 of the 5000 bytes are read, so most of the document is still unread when the close
    // comes.
    EXPECT_EQ(100, entryFn(entry, buf, 100, QMDOC_MODE_DATA));
    EXPECT_EQ(0, memcmp(buf, content.data(), 100));
    // The close has to take the rest of the document from the source. If it stopped where the
    // reading stopped, the next read would return document bytes instead of NEXT.
    EXPECT_EQ(0, entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE));
    unsigned char next[10];
    // Ten bytes are asked for and four come back, so the source stood exactly behind the document:
    // nothing left over and nothing swallowed.
    EXPECT_EQ(4, srcFn(src, next, 10, QMDOC_MODE_DATA));
    EXPECT_EQ("NEXT", std::string(reinterpret_cast<char*>(next), 4));
    // The entry stream's close left the source open, so it needs a close of its own.
    srcFn(src, nullptr, 0, QMDOC_MODE_CLOSE);
    QMDocUtils_FreeMem(keys);
  }
}

// A sink that records how it was used, over a memory sink.
struct RecordingSink {
  std::string data;
  int closes = 0;
  // -1 turns this off.
  int shortAfter = -1;  // answer writes after this many bytes with a short count
  static int fn(void* ctx, unsigned char* buf, int len, int mode) {
    auto* s = static_cast<RecordingSink*>(ctx);
    int n = len;
    // With shortAfter 10 and 8 bytes held, a write of 5 would reach 13, so 4 are stored and 4 is
    // answered. A write of length 0 still answers 0, since a count one below it would be negative
    // and look like an error code.
    if (s->shortAfter >= 0 && s->data.size() + static_cast<size_t>(len) > static_cast<size_t>(s->shortAfter))
      n = len > 0 ? len - 1 : 0;
    // Stored before the mode is looked at, because a close may bring the last bytes with it.
    s->data.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (mode == QMDOC_MODE_CLOSE) ++s->closes;
    return n;
  }
};

TEST(QmdocEncoder, ArgumentsAndFailuresCloseTheSink) {
  QMDocKeyRecord good = keyRecord(kKey20);
  QMDocKeyRecord wrongSize = good;
  // One byte less than the 1480 of a real record.
  wrongSize.size = 1479;
  QMDocKeyRecord longKey = good;
  // One more than the longest key allowed, 256 bytes.
  longKey.keyLength = 257;
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  // Each row spoils one argument of the same call, which ties the expected code to that argument.
  struct Case {
    const char* name;
    const QMDocKeyRecord* key;
    bool outPointers;
    int cipher, compression, checksum, salt;
    int expected;
  } cases[] = {
      {"record size 1479", &wrongSize, true, 3, 0, 0, 4, QMDOC_ERR_INVALIDPARAM},
      {"no record", nullptr, true, 3, 0, 0, 4, QMDOC_ERR_INVALIDPARAM},
      {"no out-pointers", &good, false, 3, 0, 0, 4, QMDOC_ERR_INVALIDPARAM},
      {"key of 257 bytes", &longKey, true, 3, 0, 0, 4, QMDOC_ERR_INVALIDPARAM},
      {"aes", &good, true, 1, 0, 0, 4, QMDOC_ERR_UNKNOWNCIPHER},
      {"tdes", &good, true, 2, 0, 0, 4, QMDOC_ERR_UNKNOWNCIPHER},
      {"compression 2", &good, true, 3, 2, 0, 4, QMDOC_ERR_UNKNOWNCOMPRESS},
      {"checksum 7", &good, true, 3, 0, 7, 4, QMDOC_ERR_UNKNOWNCHECKSUM},
      {"salt 65", &good, true, 3, 0, 0, 65, QMDOC_ERR_INVALIDPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    int r = qmdoc_encode(&sink, RecordingSink::fn, c.outPointers ? &entry : nullptr,
                         c.outPointers ? &entryFn : nullptr, 0, c.key, c.salt, c.cipher, c.compression, c.checksum);
    EXPECT_EQ(c.expected, r);
    // The encoder takes over the sink even when it refuses the arguments, so a caller must not
    // close it again after an error.
    EXPECT_EQ(1, sink.closes);
    // Arguments are checked before anything is written; a refused call leaves no partial header
    // behind.
    EXPECT_EQ("", sink.data);
  }
  // Without a sink function there is nothing to write to or close, and the call must still return
  // an error.
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_encode(nullptr, nullptr, &entry, &entryFn, 0, &good, 4, 3, 0, 0));

  // A sink that takes fewer bytes than asked ends the encoding, closed.
  RecordingSink shortSink;
  // Few enough bytes that writing the start of the document already runs over, so qmdoc_encode
  // itself fails and not a later write.
  shortSink.shortAfter = 10;
  EXPECT_EQ(QMDOC_ERR_ERROR, qmdoc_encode(&shortSink, RecordingSink::fn, &entry, &entryFn, 0, &good, 4, 3, 0, 0));
  EXPECT_EQ(1, shortSink.closes);

  // rsa_sha1_pkcs1 cannot be written: the close fails, and still closes the sink.
  RecordingSink rsaSink;
  ASSERT_EQ(QMDOC_ERR_NOERROR,
            qmdoc_encode(&rsaSink, RecordingSink::fn, &entry, &entryFn, 0, &good, 4, 3, 1, QMDOC_CHECKSUM_RSA_SHA1_PKCS1));
  unsigned char data[] = "content";
  // Seven bytes leave out the terminating zero of the array. The write succeeds; the checksum type
  // is refused only when the trailer is due, at the close.
  EXPECT_EQ(7, entryFn(entry, data, 7, QMDOC_MODE_DATA));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE));
  EXPECT_EQ(1, rsaSink.closes);

  // Header-last: the real sink is closed exactly once too.
  RecordingSink lastSink;
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_encode(&lastSink, RecordingSink::fn, &entry, &entryFn, QMDOC_FLAG_HEADERLAST,
                                            &good, 4, 3, 1, QMDOC_CHECKSUM_SHA1));
  EXPECT_EQ(0, lastSink.closes);
  EXPECT_EQ("", lastSink.data) << "nothing reaches the sink before the close";
  // A close can carry data: the 3 bytes are encoded first and counted in the answer. Only now does
  // the document reach the sink.
  EXPECT_EQ(3, entryFn(entry, data, 3, QMDOC_MODE_CLOSE));
  EXPECT_EQ(1, lastSink.closes);
  PieceSource written;
  written.data = lastSink.data;
  written.chunk = 1 << 20;
  Decoded d = decodeStream(written, kKey20, 100);
  EXPECT_EQ(QMDOC_ERR_CONTINUE, d.result);
  EXPECT_EQ("con", d.content);
}

TEST(QmdocDecoder, WrongKeys) {
  const std::string content = sampleText(3000);
  // With a key hash the wrong key is known before any content.
  Encoded withHash = encode(content, QMDOC_FLAG_KEYHASH, keyRecord(kKey20), 4, QMDOC_CIPHER_ARCFOUR,
                            QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1);
  // This wrong key has the right length, so the mismatch comes from its bytes; the empty key on
  // the next line differs in length too.
  EXPECT_EQ(QMDOC_ERR_KEYHASHMISMATCH, decodeBuffer(withHash.doc, "another key of 20 b.").result);
  EXPECT_EQ(QMDOC_ERR_KEYHASHMISMATCH, decodeBuffer(withHash.doc, "").result);
  // Without one it shows at the inflate or at the checksum.
  Encoded deflated = encode(content, QMDOC_FLAG_BINARY, keyRecord(kKey20), 4, QMDOC_CIPHER_ARCFOUR,
                            QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1);
  // Deciphering with a wrong key gives noise. Inflate normally rejects it, but noise can happen to
  // be a valid deflate stream, and then the checksum catches it, so both errors are accepted.
  int r = decodeBuffer(deflated.doc, "another key of 20 b.").result;
  EXPECT_TRUE(r == QMDOC_ERR_DECOMPRESSFAILURE || r == QMDOC_ERR_WRONGCHECKSUM) << qmdoc_errorName(r);
  Encoded plain = encode(content, QMDOC_FLAG_BINARY, keyRecord(kKey20), 4, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_NONE,
                         QMDOC_CHECKSUM_CRC32);
  // With no inflate step the wrong bytes pass right through, and only the checksum at the end can
  // tell.
  EXPECT_EQ(QMDOC_ERR_WRONGCHECKSUM, decodeBuffer(plain.doc, "another key of 20 b.").result);
  // An empty key is a key like any other.
  Encoded empty = encode(content, QMDOC_FLAG_KEYHASH, keyRecord(""), 4, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE,
                         QMDOC_CHECKSUM_SHA1);
  // The helper leaves content empty on failure, so equality with 3000 characters also proves that
  // the decoding succeeded.
  EXPECT_EQ(content, decodeBuffer(empty.doc, "").content);
}

// A key lookup that notes what the decoder put into the record, then answers with kKey20 and a
// result and length chosen by the test.
struct LookupProbe {
  // No row expects -99, so a lookup that was never called cannot pass for one.
  int64_t seenVersion = -99;
  int seenSize = 0;
  int answer = QMDOC_ERR_NOERROR;
  int keyLength = 20;
  static int fn(void* ctx, QMDocKeyRecord* record) {
    auto* p = static_cast<LookupProbe*>(ctx);
    p->seenVersion = record->keyVersion;
    p->seenSize = record->size;
    // The length is only a claim: 20 bytes are copied whatever it says. With 100000 the decoder
    // must refuse the length before it reads the key.
    record->keyLength = p->keyLength;
    memcpy(record->key, kKey20.data(), 20);
    return p->answer;
  }
};

TEST(QmdocDecoder, KeyLookup) {
  // The rows that expect success have the lookup answer -1, so the decoder must not take that as a
  // failure. 12345678901 and 1LL << 40 do not fit in 32 bits. 513 is 0x0201, two different bytes,
  // so swapping them would give 258. Without the version flag the 5 is not written and the lookup
  // sees -1. An error from the lookup comes back as QMDOC_ERR_KEYNOTFOUND, not as the lookup's own
  // code.
  struct Case {
    const char* name;
    int flags;
    int64_t version;
    int answer, keyLength;
    int64_t expectedVersion;
    int expected;
  } cases[] = {
      {"text version", QMDOC_FLAG_KEYVERSION, 12345678901LL, -1, 20, 12345678901LL, QMDOC_ERR_NOERROR},
      {"binary short version", QMDOC_FLAG_KEYVERSION | QMDOC_FLAG_BINARY, 513, -1, 20, 513, QMDOC_ERR_NOERROR},
      {"binary long version", QMDOC_FLAG_KEYVERSION | QMDOC_FLAG_BINARY, 1LL << 40, -1, 20, 1LL << 40, QMDOC_ERR_NOERROR},
      {"no version", QMDOC_FLAG_BINARY, 5, -1, 20, -1, QMDOC_ERR_NOERROR},
      {"lookup fails", 0, 5, QMDOC_ERR_INVALIDPARAM, 20, -1, QMDOC_ERR_KEYNOTFOUND},
      {"lookup gives an oversized key", 0, 5, -1, 100000, -1, QMDOC_ERR_INVALIDPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode("payload", c.flags, keyRecord(kKey20, c.version), 4, QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_NONE,
                       QMDOC_CHECKSUM_SHA1);
    PieceSource s;
    s.data = e.doc;
    s.chunk = 1 << 20;
    LookupProbe probe;
    probe.answer = c.answer;
    probe.keyLength = c.keyLength;
    void* entry = nullptr;
    QMDocStreamFn entryFn = nullptr;
    int r = qmdoc_decode(&s, PieceSource::fn, &entry, &entryFn, &probe, LookupProbe::fn);
    EXPECT_EQ(c.expected, r);
    // The decoder sets the size before it calls the lookup, which is how a lookup can check the
    // record's layout. This holds for the failing rows too.
    EXPECT_EQ(QMDOC_KEY_RECORD_SIZE, probe.seenSize);
    if (c.expected == QMDOC_ERR_NOERROR) {
      EXPECT_EQ(c.expectedVersion, probe.seenVersion);
      unsigned char buf[32];
      // The 7 bytes of "payload", although 32 were asked for. The 0 on the next read is the proper
      // end, with the checksum accepted.
      EXPECT_EQ(7, entryFn(entry, buf, 32, QMDOC_MODE_DATA));
      EXPECT_EQ(0, entryFn(entry, buf, 32, QMDOC_MODE_DATA));
      entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE);
    }
    // Exactly one close on both paths: by the failing set-up, or by the entry stream's close after
    // success.
    EXPECT_EQ(1, s.closes);
  }
}

TEST(QmdocKeySource, ConstructorsAndLookup) {
  // Both arrays are longer than the refused lengths 257 and 1201, so even a missing length check
  // would not read past them.
  const unsigned char key[300] = {1, 2, 3};
  const unsigned char pub[1300] = {9, 8};
  QMDocKeySource* ks = nullptr;
  QMDocKeyLookupFn lookup = nullptr;
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_newKeySource(key, 257, &ks, &lookup));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_newKeySource(key, -1, &ks, &lookup));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_newKeySource(key, 3, nullptr, &lookup));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_newKeySourceWithPublicKey(key, 3, pub, 1201, &ks, &lookup));
  // The largest lengths accepted, 256 and 1200, right beside the refused 257 and 1201.
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_newKeySourceWithPublicKey(key, 256, pub, 1200, &ks, &lookup));
  EXPECT_EQ(static_cast<int>(sizeof(QMDocKeySource)), ks->size);

  QMDocKeyRecord record;
  // A filler that is not zero shows which fields the lookup writes itself. The publicKeyFlag of 0
  // below could not be left over from a cleared record.
  memset(&record, 0xAB, sizeof record);
  record.size = QMDOC_KEY_RECORD_SIZE;
  ASSERT_EQ(QMDOC_ERR_NOERROR, lookup(ks, &record));
  EXPECT_EQ(256, record.keyLength);
  EXPECT_EQ(0, memcmp(record.key, key, 256));
  EXPECT_EQ(1200, record.publicKeyLength);
  EXPECT_EQ(0, memcmp(record.publicKey, pub, 1200));
  EXPECT_EQ(0, record.publicKeyFlag);
  record.size = 1479;
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, lookup(ks, &record));
  // Put back so that the next refusal can only come from the key source's own size.
  record.size = QMDOC_KEY_RECORD_SIZE;
  ks->size = 20;  // the 32-bit program's size is not ours
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, lookup(ks, &record));
  // Releasing works although the size field was changed just before.
  EXPECT_EQ(QMDOC_ERR_NOERROR, QMDocUtils_FreeMem(ks));

  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_newKeySource(key, 3, &ks, &lookup));
  // The record still holds the 1200-byte public key of the earlier lookup, so the zero length
  // below shows that a lookup resets it and does not merely leave it alone.
  ASSERT_EQ(QMDOC_ERR_NOERROR, lookup(ks, &record));
  EXPECT_EQ(3, record.keyLength);
  EXPECT_EQ(0, record.publicKeyLength);
  QMDocUtils_FreeMem(ks);
  // Unlike free, releasing a null pointer is reported as an error. Other tests lean on this to
  // prove that a buffer was really returned.
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, QMDocUtils_FreeMem(nullptr));
}

TEST(QmdocDecoder, DecodeBufferArguments) {
  Encoded e = encode("abc", 0, keyRecord(""), 0, 0, 0, QMDOC_CHECKSUM_SHA1);
  const auto* in = reinterpret_cast<const unsigned char*>(e.doc.data());
  int n = static_cast<int>(e.doc.size());
  const unsigned char key[300] = {};
  unsigned char* out = nullptr;
  int outLen = 0;
  // A null key is refused when no public key comes with it, even with length 0.
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_decodeBuffer(in, n, nullptr, 0, nullptr, 0, &out, &outLen));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_decodeBuffer(in, n, key, 257, nullptr, 0, &out, &outLen));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_decodeBuffer(in, n, key, 0, key, 1201, &out, &outLen));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_decodeBuffer(in, 0, key, 0, nullptr, 0, &out, &outLen));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_decodeBuffer(nullptr, n, key, 0, nullptr, 0, &out, &outLen));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_decodeBuffer(in, n, key, 0, nullptr, 0, nullptr, &outLen));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_decodeBuffer(in, n, key, 0, nullptr, 0, &out, nullptr));
  // A missing key with a public key means the empty key.
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_decodeBuffer(in, n, nullptr, 5, key, 10, &out, &outLen));
  // The length 5 given beside the null key was ignored, as there were no key bytes to read.
  EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(out), static_cast<size_t>(outLen)));
  QMDocUtils_FreeMem(out);
  // An empty content still comes back as a buffer to release.
  Encoded empty = encode("", QMDOC_FLAG_BINARY, keyRecord(""), 0, 0, 0, QMDOC_CHECKSUM_SHA1);
  // Cleared so that a pointer found afterwards must come from the call below.
  out = nullptr;
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_decodeBufferKeyOnly(reinterpret_cast<const unsigned char*>(empty.doc.data()),
                                                         static_cast<int>(empty.doc.size()), key, 0, &out, &outLen));
  EXPECT_EQ(0, outLen);
  // Releasing null would give QMDOC_ERR_INVALIDPARAM, so this result proves that a real buffer
  // came back for zero bytes.
  EXPECT_EQ(QMDOC_ERR_NOERROR, QMDocUtils_FreeMem(out));
}

TEST(QmdocStreams, MemorySinkAndSource) {
  // Junk values in both variables, so that the checks after opening show the sink resetting them.
  unsigned char* buf = reinterpret_cast<unsigned char*>(1);
  int len = 99;
  void* ctx = nullptr;
  QMDocStreamFn fn = nullptr;
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_openMemorySink(&buf, &len, 0, &ctx, &fn));
  // The 3 is far below the 15 bytes written later, so the buffer has to grow on the way.
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_openMemorySink(&buf, &len, 3, &ctx, &fn));
  EXPECT_EQ(nullptr, buf);
  EXPECT_EQ(0, len);
  unsigned char data[] = "0123456789";
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, fn(ctx, data, -1, QMDOC_MODE_DATA));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, fn(nullptr, data, 1, QMDOC_MODE_DATA));
  for (int k = 0; k < 10; ++k) EXPECT_EQ(1, fn(ctx, data + k, 1, QMDOC_MODE_DATA));
  // A flush stores the bytes passed with it like a data write does, which brings the total from 10
  // to 15.
  EXPECT_EQ(5, fn(ctx, data, 5, QMDOC_MODE_FLUSH));
  EXPECT_EQ(0, fn(ctx, nullptr, 0, QMDOC_MODE_CLOSE));
  // The buffer stays valid after the close and belongs to the caller, who releases it. The two
  // refused writes left no trace in it.
  EXPECT_EQ("012345678901234", std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)));
  QMDocUtils_FreeMem(buf);

  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_openMemorySource(data, -1, &ctx, &fn));
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_openMemorySource(data, 10, &ctx, &fn));
  unsigned char out[8];
  EXPECT_EQ(8, fn(ctx, out, 8, QMDOC_MODE_DATA));
  // Ten bytes in reads of eight: 8, then the remaining 2, then 0 for the end.
  EXPECT_EQ(2, fn(ctx, out, 8, QMDOC_MODE_DATA));
  EXPECT_EQ(0, fn(ctx, out, 8, QMDOC_MODE_DATA));
  EXPECT_EQ(0, fn(ctx, nullptr, 0, QMDOC_MODE_CLOSE));
}

TEST(QmdocStreams, FileSinkAndSource) {
  std::string dir = hvda::test::makeTempDir("qmdocfile");
  std::string path = dir + "/doc.qm";
  const std::string content = sampleText(20000);
  FILE* f = nullptr;
  void* sink = nullptr;
  QMDocStreamFn sinkFn = nullptr;
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_openFileSink(path.c_str(), &f, &sink, &sinkFn));
  // The stream's context is the FILE itself.
  EXPECT_EQ(static_cast<void*>(f), sink);
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  QMDocKeyRecord key = keyRecord(kKey20);
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_encode(sink, sinkFn, &entry, &entryFn, QMDOC_FLAG_KEYHASH, &key, 4,
                                            QMDOC_CIPHER_ARCFOUR, QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_MD5));
  // The first half goes in with a flush and the second with the close, so both modes are seen to
  // carry data and answer its length.
  EXPECT_EQ(10000, entryFn(entry, reinterpret_cast<unsigned char*>(const_cast<char*>(content.data())), 10000,
                           QMDOC_MODE_FLUSH));
  EXPECT_EQ(10000, entryFn(entry, reinterpret_cast<unsigned char*>(const_cast<char*>(content.data())) + 10000, 10000,
                           QMDOC_MODE_CLOSE));
  // Reading the file back works only because the entry stream's close also closed the file sink
  // and so wrote out what it had buffered.
  EXPECT_EQ(content, decodeBuffer(hvda::test::readFile(path), kKey20).content);

  void* src = nullptr;
  QMDocStreamFn srcFn = nullptr;
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_openFileSource(path.c_str(), &f, &src, &srcFn));
  QMDocKeySource* ks = nullptr;
  QMDocKeyLookupFn lookup = nullptr;
  qmdoc_newKeySource(reinterpret_cast<const unsigned char*>(kKey20.data()), 20, &ks, &lookup);
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_decode(src, srcFn, &entry, &entryFn, ks, lookup));
  std::string got;
  // 777 does not divide 20000; 25 full pieces make 19425 and leave 575 for a shorter last read.
  unsigned char buf[777];
  int n;
  while ((n = entryFn(entry, buf, sizeof buf, QMDOC_MODE_DATA)) > 0) got.append(reinterpret_cast<char*>(buf), n);
  // The loop also stops on a negative error code, so this tells a proper end from a failure.
  EXPECT_EQ(0, n);
  // This document is not header-last, so closing the entry stream closes the file source too and
  // the test has no close of its own for it.
  EXPECT_EQ(0, entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE));
  EXPECT_EQ(content, got);
  QMDocUtils_FreeMem(ks);

  // A path that cannot be opened gives the general error, a null path the parameter error.
  EXPECT_EQ(QMDOC_ERR_ERROR, qmdoc_openFileSource((dir + "/missing").c_str(), &f, &src, &srcFn));
  EXPECT_EQ(QMDOC_ERR_ERROR, qmdoc_openFileSink((dir + "/no/such/dir").c_str(), &f, &sink, &sinkFn));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, qmdoc_openFileSource(nullptr, &f, &src, &srcFn));
}

TEST(QmdocUtils, HexDump) {
  std::string dir = hvda::test::makeTempDir("hexdump");
  std::string path = dir + "/dump.txt";
  // Each byte takes three columns, a short line is filled up to perLine bytes, and three more
  // spaces come before the characters. In the first row 3 of 4 bytes leave 3 columns of filling
  // plus the 3 of the gap. A byte that does not print appears as a dot, and perLine 0 means 16 per
  // line.
  struct Case {
    std::string data;
    int perLine;
    std::string expected;
  } cases[] = {
      {"AB\x01", 4, "41 42 01       AB.\n"},
      {"ABCD", 2, "41 42    AB\n43 44    CD\n"},
      {std::string(17, 'z'), 0, [] {
         std::string line1;
         for (int k = 0; k < 16; ++k) line1 += "7a ";
         // The second line holds one byte, so 15 missing bytes take 45 columns and the gap 3,
         // together the 48 written as 16 * 3.
         return line1 + "   " + std::string(16, 'z') + "\n7a " + std::string(16 * 3, ' ') + "z\n";
       }()},
  };
  for (const auto& c : cases) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    qmdoc_hexDump(reinterpret_cast<const unsigned char*>(c.data.data()), static_cast<int>(c.data.size()), f,
                  c.perLine);
    // Closing flushes the dump to disk; the file is read back by path right after.
    fclose(f);
    EXPECT_EQ(c.expected, hvda::test::readFile(path));
  }
}

TEST(QmdocUtils, InitAndTerm) {
  EXPECT_EQ(QMDOC_ERR_NOERROR, QMDocUtils_Init());
  EXPECT_EQ(QMDOC_ERR_NOERROR, QMDocUtils_Term());
  // The layout is fixed to the byte. keyVersion at offset 4 directly follows the 4-byte size,
  // where the usual alignment of a 64-bit integer would put it at 8, so the record must stay
  // packed. publicKeyFlag takes the last 4 bytes, 1476 to 1479.
  EXPECT_EQ(1480u, sizeof(QMDocKeyRecord));
  EXPECT_EQ(4u, offsetof(QMDocKeyRecord, keyVersion));
  EXPECT_EQ(1476u, offsetof(QMDocKeyRecord, publicKeyFlag));
}

}  // namespace
