// Throughput of the QMDOC codec on 1 MiB of text with deflate, arcfour and sha1,
// beside zlib's compress2 at level 9 alone on the same data, and its decode
// beside the same three steps done bare (RC4 of the deflated bytes, inflate,
// SHA-1 of the content with OpenSSL and zlib).
#include <benchmark/benchmark.h>
#include <string.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "comm/qmdoc/qmdoc.h"

namespace {

// The text is built on first use and then shared. The generator has a fixed seed, so each run gets
// the same bytes and the sizes can be compared between runs.
const std::string& text() {
  static const std::string s = [] {
    // The list has 14 entries, which is the modulus used to pick from it; change both together.
    static const char* words[] = {"<policy ", "name=\"", "Device", "\" value=\"", "enabled", "\"/>\n", "<item id=\"",
                                  "42", "1337", "server.example", "</policy>\n", "timeout ", "agent", " "};
    std::mt19937 rng(11);
    std::string t;
    while (t.size() < (1u << 20)) t += words[rng() % 14];
    // The last word may run past the limit, so the text is cut to exactly 1,048,576 bytes.
    t.resize(1u << 20);
    return t;
  }();
  return s;
}

// The record is zeroed first, so the fields and key bytes not set here are zero rather than stack
// contents. The 20 key bytes are copied without a terminator, and BM_QmdocDecode must pass the
// same ones.
QMDocKeyRecord key() {
  QMDocKeyRecord r;
  memset(&r, 0, sizeof r);
  r.size = QMDOC_KEY_RECORD_SIZE;
  r.keyLength = 20;
  memcpy(r.key, "0123456789abcdefghij", 20);
  return r;
}

// The encoder is stacked on a memory sink: content goes in through entryFn and the finished
// document comes out in buf and len. An empty string means the encoder could not be set up.
std::string encodeOnce(const std::string& content) {
  unsigned char* buf = nullptr;
  int len = 0;
  void* sink = nullptr;
  QMDocStreamFn sinkFn = nullptr;
  // The sink gets the addresses of buf and len, so both must outlive the stream.
  qmdoc_openMemorySink(&buf, &len, 4096, &sink, &sinkFn);
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  QMDocKeyRecord k = key();
  if (qmdoc_encode(sink, sinkFn, &entry, &entryFn, QMDOC_FLAG_BINARY, &k, 4, QMDOC_CIPHER_ARCFOUR,
                   QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1) != QMDOC_ERR_NOERROR)
    return {};
  // The stream function takes a non-const pointer, hence the cast.
  entryFn(entry, reinterpret_cast<unsigned char*>(const_cast<char*>(content.data())), static_cast<int>(content.size()),
          QMDOC_MODE_DATA);
  // The close call carries no data and ends the stream; buf and len are read only after it.
  entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE);
  // The document is copied out before the library's buffer is released.
  std::string doc(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  QMDocUtils_FreeMem(buf);
  return doc;
}

void BM_QmdocEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encodeOnce(text()));
  // The rate counts plain text bytes, not document bytes, here and in the other benchmarks of this
  // program, so the figures compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}

void BM_QmdocDecode(benchmark::State& state) {
  // The document is encoded once before the loop, so only decoding is timed.
  const std::string doc = encodeOnce(text());
  for (auto _ : state) {
    unsigned char* out = nullptr;
    int outLen = 0;
    // The key is the same 20 bytes that key() gives the encoder. The length check catches a decode
    // that reports success but returns a different amount of text.
    if (qmdoc_decodeBuffer(reinterpret_cast<const unsigned char*>(doc.data()), static_cast<int>(doc.size()),
                           reinterpret_cast<const unsigned char*>("0123456789abcdefghij"), 20, nullptr, 0, &out,
                           &outLen) != QMDOC_ERR_NOERROR ||
        outLen != static_cast<int>(text().size())) {
      state.SkipWithError("decode failed");
      break;
    }
    // The caller owns the decoded buffer. It is freed inside the loop, so the release is part of
    // the measured time.
    QMDocUtils_FreeMem(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
  state.counters["document_bytes"] = static_cast<double>(doc.size());
}

void BM_ZlibCompress2Level9(benchmark::State& state) {
  // compressBound gives the worst case size, so the single compress2 call cannot run out of room.
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(text().size())));
  for (auto _ : state) {
    // The length is in and out: compress2 takes the capacity and leaves the compressed size.
    // Without the reset the next pass would offer only the previous result's size.
    uLongf n = static_cast<uLongf>(out.size());
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text().data()), static_cast<uLong>(text().size()), 9);
    benchmark::DoNotOptimize(out.data());
    state.counters["compressed_bytes"] = static_cast<double>(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}

void BM_ZlibUncompress(benchmark::State& state) {
  std::vector<unsigned char> packed(compressBound(static_cast<uLong>(text().size())));
  uLongf n = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(text().data()), static_cast<uLong>(text().size()), 9);
  // One output buffer serves the whole loop, so this benchmark times inflating without allocation.
  std::vector<unsigned char> out(text().size());
  for (auto _ : state) {
    // uncompress also overwrites its length argument, so it is set back to the full capacity on
    // each pass.
    uLongf m = static_cast<uLongf>(out.size());
    uncompress(out.data(), &m, packed.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}

// OpenSSL keeps RC4 only in its deprecated low-level interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void rc4(const std::string& key, const unsigned char* in, size_t length, unsigned char* out) {
  // RC4 is its own inverse, so this one function both enciphers and deciphers. The key is set up
  // anew on each call, which restarts the key stream; carrying the state over would garble the
  // second call's output.
  RC4_KEY k;
  RC4_set_key(&k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  RC4(&k, length, in, out);
}
#pragma GCC diagnostic pop

// The setup deflates and then enciphers, so the loop undoes the steps in reverse: decipher,
// inflate, hash. The digest is computed but not compared with anything.
void BM_BareRc4InflateSha1(benchmark::State& state) {
  const std::string cipherKey = "0123456789abcdefghij";
  std::vector<unsigned char> packed(compressBound(static_cast<uLong>(text().size())));
  uLongf n = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(text().data()), static_cast<uLong>(text().size()), 9);
  std::vector<unsigned char> enciphered(n);
  rc4(cipherKey, packed.data(), n, enciphered.data());
  for (auto _ : state) {
    // Both buffers are allocated on each pass, so memory costs count here as they do in the
    // codec's decode.
    std::vector<unsigned char> deflated(n);
    rc4(cipherKey, enciphered.data(), n, deflated.data());
    auto* out = static_cast<unsigned char*>(malloc(text().size()));
    // The capacity is exactly the text size, so longer content would make uncompress fail.
    uLongf m = static_cast<uLongf>(text().size());
    if (uncompress(out, &m, deflated.data(), n) != Z_OK) state.SkipWithError("uncompress failed");
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(out, m, digest);
    benchmark::DoNotOptimize(digest);
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}

}  // namespace

// Benchmarks run in the order they are registered, which prints each bare zlib figure just before
// the codec's.
BENCHMARK(BM_ZlibCompress2Level9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QmdocEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRc4InflateSha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QmdocDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
