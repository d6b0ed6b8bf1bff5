// The stream layers of the QMDOC codec: memory and file ends, the
// Continuation-Offset bound, and the cipher, deflate and checksum layers.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <zlib.h>

#include <new>

#include "comm/qmdoc/qmdoc_internal.h"

namespace hvda::qmdoc {

// Makes one call and doesn't retry, so a stream that accepts fewer than n bytes counts as failed.
// The cast is needed because readers and writers share one function signature. The mode goes
// through unchanged, which lets a caller send its last bytes and close in the same call.
int writeAll(const Stream& s, const unsigned char* buf, int n, int mode) {
  int r = s.call(const_cast<unsigned char*>(buf), n, mode);
  if (r < 0) return r;
  return r == n ? QMDOC_ERR_NOERROR : QMDOC_ERR_ERROR;
}

// Loops because a source may hand out fewer bytes than asked; the cipher reader, for one, gives at
// most 1024 per call. With n = 0 the source isn't called at all. Bytes read before a failure are
// consumed and can't be read again.
int readFull(const Stream& s, unsigned char* buf, int n) {
  int got = 0;
  while (got < n) {
    int r = s.call(buf + got, n - got, QMDOC_MODE_DATA);
    if (r < 0) return r;
    if (r == 0) return QMDOC_ERR_TRUNCATEDDATA;
    got += r;
  }
  return QMDOC_ERR_NOERROR;
}

namespace {

// ---- memory sink and source ----

struct MemorySink {
  // These two point at the caller's own variables, which each write updates, so they must outlive
  // the sink.
  unsigned char** buffer;
  int* length;
  // Bytes allocated in *buffer; *length counts those in use.
  int capacity;
  int step;
};

int memorySinkFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* s = static_cast<MemorySink*>(ctx);
  if (badStreamArgs(ctx, buf, len)) {
    // A close releases the context even when its other arguments are bad, since no later call
    // could do it.
    if (s && mode == QMDOC_MODE_CLOSE) delete s;
    return QMDOC_ERR_INVALIDPARAM;
  }
  int result = len;
  if (len > 0) {
    int have = *s->length;
    // Compares by subtraction, because have + len could overflow an int.
    if (s->capacity - have < len) {
      // Grows to the current length plus the new bytes plus the growth step.
      int64_t wanted = static_cast<int64_t>(have) + len + s->step;
      // With 0 bytes held, 10 arriving and a step of 100, 110 bytes are allocated, so the next 100
      // fit without another realloc. A total above INT_MAX is treated as out of memory, because
      // lengths are ints. When realloc fails the old block stays valid, and the caller keeps what
      // was written so far.
      unsigned char* grown = wanted > INT_MAX ? nullptr
                                              : static_cast<unsigned char*>(realloc(*s->buffer, static_cast<size_t>(wanted)));
      if (!grown) {
        result = QMDOC_ERR_OUTOFMEMORY;
      } else {
        *s->buffer = grown;
        s->capacity = static_cast<int>(wanted);
      }
    }
    if (result >= 0) {
      memcpy(*s->buffer + have, buf, static_cast<size_t>(len));
      *s->length = have + len;
    }
  }
  // Runs after the copy, so a close that carries data, as the checksum writer's trailer does,
  // still stores it.
  if (mode == QMDOC_MODE_CLOSE) delete s;  // the buffer stays with the caller
  return result;
}

struct MemorySource {
  // Borrowed, not copied: the caller's bytes must stay valid until the source is closed.
  const unsigned char* bytes;
  int length;
  int position;
};

int memorySourceFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* s = static_cast<MemorySource*>(ctx);
  if (badStreamArgs(ctx, buf, len)) {
    if (s && mode == QMDOC_MODE_CLOSE) delete s;
    return QMDOC_ERR_INVALIDPARAM;
  }
  if (mode == QMDOC_MODE_CLOSE) {
    delete s;
    return 0;
  }
  // Near the end the count shrinks and then stays 0, which readers take as the end: with length 10
  // and position 8, a request for 4 gives 2, the next gives 0.
  int n = s->length - s->position;
  if (n > len) n = len;
  if (n > 0) memcpy(buf, s->bytes + s->position, static_cast<size_t>(n));
  s->position += n;
  return n;
}

// ---- file source and sink: the context is the FILE ----

int fileSourceFn(void* ctx, unsigned char* buf, int len, int mode) {
  FILE* f = static_cast<FILE*>(ctx);
  if (badStreamArgs(ctx, buf, len)) {
    if (f && mode == QMDOC_MODE_CLOSE) fclose(f);
    return QMDOC_ERR_INVALIDPARAM;
  }
  if (mode == QMDOC_MODE_CLOSE) return fclose(f) == 0 ? 0 : QMDOC_ERR_ERROR;
  size_t n = fread(buf, 1, static_cast<size_t>(len), f);
  // A short fread means either end of file or failure, and only ferror tells them apart. At the
  // end of the file the short count is returned, and the next call gives 0.
  if (n < static_cast<size_t>(len) && ferror(f)) return QMDOC_ERR_ERROR;
  return static_cast<int>(n);
}

int fileSinkFn(void* ctx, unsigned char* buf, int len, int mode) {
  FILE* f = static_cast<FILE*>(ctx);
  if (badStreamArgs(ctx, buf, len)) {
    if (f && mode == QMDOC_MODE_CLOSE) fclose(f);
    return QMDOC_ERR_INVALIDPARAM;
  }
  // Write, flush and close run in this order, and the first failure is the one reported.
  int result = len;
  if (len > 0 && fwrite(buf, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) result = QMDOC_ERR_ERROR;
  if (mode == QMDOC_MODE_FLUSH && result >= 0 && fflush(f) != 0) result = QMDOC_ERR_ERROR;
  // fclose stands before the result test so that the file is closed even after a failed write. Its
  // own failure counts too, since buffered bytes may reach the disk only here.
  if (mode == QMDOC_MODE_CLOSE && fclose(f) != 0 && result >= 0) result = QMDOC_ERR_ERROR;
  return result;
}

// The FILE is both the stream context and the caller's *file, so closing the stream ends both. The
// outputs are set only on success.
int openFile(const char* path, const char* how, QMDocStreamFn fn, FILE** file, void** ctx, QMDocStreamFn* outFn) {
  if (!path || !file || !ctx || !outFn) return QMDOC_ERR_INVALIDPARAM;
  FILE* f = fopen(path, how);
  if (!f) return QMDOC_ERR_ERROR;
  *file = f;
  *ctx = f;
  *outFn = fn;
  return QMDOC_ERR_NOERROR;
}

// ---- Continuation-Offset bound ----

struct Bound {
  Stream below;
  // Bytes of the document not yet taken from below; zero or less reads as the end.
  int64_t remaining;
};

int boundFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* b = static_cast<Bound*>(ctx);
  if (badStreamArgs(ctx, buf, len)) {
    if (b && mode == QMDOC_MODE_CLOSE) delete b;
    return QMDOC_ERR_INVALIDPARAM;
  }
  if (mode == QMDOC_MODE_CLOSE) {
    // The document owns exactly its bytes: skip what its layers left unread so
    // the source stands at the first byte after it. The source stays open.
    unsigned char scratch[1024];
    while (b->remaining > 0) {
      // With 2500 bytes left, the skip reads 1024, 1024 and 452.
      int want = b->remaining < static_cast<int64_t>(sizeof scratch) ? static_cast<int>(b->remaining)
                                                                      : static_cast<int>(sizeof scratch);
      int r = b->below.call(scratch, want, QMDOC_MODE_DATA);
      // An error or an early end of the source just stops the skipping; the close still returns 0.
      if (r <= 0) break;
      b->remaining -= r;
    }
    delete b;
    return 0;
  }
  // At the bound the source isn't touched, and the layer above sees an ordinary end of data even
  // if more bytes follow.
  if (b->remaining <= 0 || len == 0) return 0;
  int want = b->remaining < len ? static_cast<int>(b->remaining) : len;
  int r = b->below.call(buf, want, QMDOC_MODE_DATA);
  if (r > 0) b->remaining -= r;
  return r;
}

// ---- arcfour ----

constexpr int kCipherChunk = 1024;

// One state serves both directions, because RC4 XORs the data with a key stream and applying it
// twice restores the input. The key stream advances with each byte, so bytes must pass through
// once and in order.
struct Cipher {
  Stream below;
  Arcfour rc4;
  unsigned char buffer[kCipherChunk];
  // Both the key state and the buffer, which holds plain text after a read, are cleared before the
  // memory is freed.
  ~Cipher() {
    rc4.wipe();
    wipe(buffer, sizeof buffer);
  }
};

int cipherWriterFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* c = static_cast<Cipher*>(ctx);
  if (badStreamArgs(ctx, buf, len)) {
    if (c && mode == QMDOC_MODE_CLOSE) {
      c->below.close();
      delete c;
    }
    return QMDOC_ERR_INVALIDPARAM;
  }
  int result = len;
  for (int done = 0; done < len;) {
    int n = len - done < kCipherChunk ? len - done : kCipherChunk;
    // Encrypts a copy, so the caller's buffer stays unchanged. 2500 bytes go out as 1024, 1024 and
    // 452.
    memcpy(c->buffer, buf + done, static_cast<size_t>(n));
    c->rc4.apply(c->buffer, static_cast<size_t>(n));
    int r = writeAll(c->below, c->buffer, n, QMDOC_MODE_DATA);
    // The key stream has already moved past this chunk, so the write can't be resumed after a
    // failure.
    if (r != QMDOC_ERR_NOERROR) {
      result = r;
      break;
    }
    done += n;
  }
  if (mode == QMDOC_MODE_CLOSE) {
    // The stream below is closed even after a failed write, and the earlier error wins over one
    // from the close.
    int r = c->below.close();
    if (r < 0 && result >= 0) result = r;
    delete c;
  }
  return result;
}

int cipherReaderFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* c = static_cast<Cipher*>(ctx);
  if (badStreamArgs(ctx, buf, len) || mode == QMDOC_MODE_CLOSE) {
    if (c && mode == QMDOC_MODE_CLOSE) {
      c->below.close();
      delete c;
      return badStreamArgs(ctx, buf, len) ? QMDOC_ERR_INVALIDPARAM : 0;
    }
    return QMDOC_ERR_INVALIDPARAM;
  }
  // Does a single read below, so it may return fewer bytes than asked; callers that need an exact
  // count loop, as readFull does.
  int want = len < kCipherChunk ? len : kCipherChunk;
  int r = c->below.call(c->buffer, want, QMDOC_MODE_DATA);
  if (r <= 0) return r;
  // Decrypts exactly the r bytes received, not the number wanted, which keeps the key stream in
  // step after a short read.
  c->rc4.apply(c->buffer, static_cast<size_t>(r));
  memcpy(buf, c->buffer, static_cast<size_t>(r));
  return r;
}

// Takes over `below` at once: on failure it is closed here, on success the layer closes it. `out`
// is set only on success.
int openCipher(Stream below, const uint8_t* key, int keyLength, QMDocStreamFn fn, Stream* out) {
  auto* c = new (std::nothrow) Cipher();
  if (!c) {
    below.close();
    return QMDOC_ERR_OUTOFMEMORY;
  }
  c->below = below;
  c->rc4.init(key, static_cast<size_t>(keyLength));
  out->ctx = c;
  out->fn = fn;
  return QMDOC_ERR_NOERROR;
}

// ---- deflate writer ----

constexpr int kDeflateOut = 4096;

struct Deflater {
  Stream below;
  z_stream z;
  unsigned char out[kDeflateOut];
};

// Runs deflate over the input with the given flush, writing full output blocks below.
int deflateRun(Deflater* d, int flush) {
  // Each turn offers a fresh output block and writes what deflate put there, until the input is
  // used up or, for Z_FINISH, the stream is complete.
  for (;;) {
    d->z.next_out = d->out;
    d->z.avail_out = kDeflateOut;
    int zr = deflate(&d->z, flush);
    if (zr == Z_STREAM_ERROR) return QMDOC_ERR_COMPRESSFAILURE;
    int produced = kDeflateOut - static_cast<int>(d->z.avail_out);
    if (produced > 0) {
      int r = writeAll(d->below, d->out, produced, QMDOC_MODE_DATA);
      if (r != QMDOC_ERR_NOERROR) return r;
    }
    if (flush == Z_FINISH) {
      // Z_OK under Z_FINISH means that the block filled up before the end, so the loop goes on
      // until Z_STREAM_END.
      if (zr == Z_STREAM_END) return QMDOC_ERR_NOERROR;
      if (zr != Z_OK && zr != Z_BUF_ERROR) return QMDOC_ERR_COMPRESSFAILURE;
    } else {
      // Z_BUF_ERROR isn't a failure: it says that no progress was possible, as when the previous
      // block came out exactly full and nothing was pending.
      if (zr != Z_OK && zr != Z_BUF_ERROR) return QMDOC_ERR_COMPRESSFAILURE;
      // A full block may mean that deflate holds more output, so the run ends only when the input
      // is used up and space was left over.
      if (d->z.avail_in == 0 && d->z.avail_out != 0) return QMDOC_ERR_NOERROR;
    }
  }
}

int deflateWriterFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* d = static_cast<Deflater*>(ctx);
  bool bad = badStreamArgs(ctx, buf, len);
  int result = bad ? QMDOC_ERR_INVALIDPARAM : len;
  if (!bad) {
    // zlib only borrows the caller's buffer. A successful deflateRun consumes all of it before
    // returning, so nothing refers to it afterwards.
    d->z.next_in = buf;
    d->z.avail_in = static_cast<uInt>(len);
    if (len > 0) {
      int r = deflateRun(d, Z_NO_FLUSH);
      if (r != QMDOC_ERR_NOERROR) result = r;
    }
  }
  if (d && mode == QMDOC_MODE_CLOSE) {
    if (result >= 0) {
      // Z_FINISH writes out what deflate still holds along with the end of the zlib stream. It
      // runs even when no data ever came, which gives a valid empty stream. After an error in this
      // call it is skipped, but the clean-up below still happens.
      int r = deflateRun(d, Z_FINISH);
      if (r != QMDOC_ERR_NOERROR) result = r;
    }
    deflateEnd(&d->z);
    int r = d->below.close();
    if (r < 0 && result >= 0) result = r;
    delete d;
  }
  return result;
}

// ---- inflate reader ----

// Input step of inflate: small, so that it never reads beyond the end of its
// compressed stream by more than a few bytes. Output is taken in one step per
// call: the bytes are the same, and inflate does far less work per byte.
constexpr int kInflateStep = 4;
// Over our own memory source (see openInflateReader) the reader takes wide
// input steps and inflates into a buffer of its own: with a few bytes of input
// or a short output inflate never reaches its fast loop, and it updates its
// window and Adler-32 once per call.
constexpr int kInflateWideStep = 4096;
constexpr int kInflateWideOut = 32768;

struct Inflater {
  Stream below;
  z_stream z;
  // Either kInflateStep or kInflateWideStep; it must not exceed the size of `in`.
  int step = kInflateStep;
  bool inputEnded = false;
  bool streamEnded = false;
  int error = 0;  // sticky failure
  uint64_t limit = 0;  // the most bytes the stream may inflate to
  unsigned char in[kInflateWideStep];
  // Wide mode only: inflated bytes not yet handed out are out[start, end).
  unsigned char* out = nullptr;
  int start = 0;
  int end = 0;
  // Clears both buffers because they hold document data. It doesn't call inflateEnd: whoever
  // deletes an initialized Inflater must do that first.
  ~Inflater() {
    wipe(in, sizeof in);
    if (out) wipe(out, kInflateWideOut);
    delete[] out;
  }
};

// Inflates into buf until it is full, the compressed stream ends or inflate
// fails. The count inflated; a failure is kept (sticky) and returned only
// when nothing was inflated, so the bytes before it are handed out first.
int inflateSome(Inflater* f, unsigned char* buf, int len) {
  int produced = 0;
  while (produced < len && !f->streamEnded && !f->error) {
    // Refills only when the earlier input is used up. An empty read sets inputEnded, yet inflate
    // is still called, because it may hold output that needs no more input.
    if (f->z.avail_in == 0 && !f->inputEnded) {
      int r = f->below.call(f->in, f->step, QMDOC_MODE_DATA);
      if (r < 0) {
        f->error = r;
        break;
      }
      if (r == 0) f->inputEnded = true;
      f->z.next_in = f->in;
      f->z.avail_in = static_cast<uInt>(r);
    }
    // Never more than one byte past the limit, so a deflate bomb stops there.
    uint64_t room = f->limit - std::min<uint64_t>(f->limit, f->z.total_out) + 1;
    // With a limit of 100 and 98 bytes inflated so far, room is 3, so the total can reach 101 but
    // no more. That one extra byte is what shows that the stream exceeds its limit.
    int step = static_cast<uint64_t>(len - produced) < room ? len - produced : static_cast<int>(room);
    f->z.next_out = buf + produced;
    f->z.avail_out = static_cast<uInt>(step);
    int zr = inflate(&f->z, Z_NO_FLUSH);
    produced += step - static_cast<int>(f->z.avail_out);
    // Unlike the other failures, this one is returned at once, and the bytes inflated in this call
    // are not handed out.
    if (f->z.total_out > f->limit) return f->error = QMDOC_ERR_DECOMPRESSFAILURE;
    if (zr == Z_STREAM_END) {
      // Input left over after the end is ignored, and later calls return 0.
      f->streamEnded = true;
    } else if (zr == Z_BUF_ERROR) {
      // No progress possible: more input is needed and there is none.
      if (f->z.avail_in == 0 && f->inputEnded) f->error = QMDOC_ERR_TRUNCATEDDATA;
    } else if (zr == Z_MEM_ERROR) {
      f->error = QMDOC_ERR_OUTOFMEMORY;
    } else if (zr != Z_OK) {
      // Also catches Z_NEED_DICT: no preset dictionary is supplied, so such a stream can't be
      // read.
      f->error = QMDOC_ERR_DECOMPRESSFAILURE;
    }
  }
  return produced > 0 ? produced : f->error;
}

int inflateReaderFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* f = static_cast<Inflater*>(ctx);
  bool bad = badStreamArgs(ctx, buf, len);
  if (f && mode == QMDOC_MODE_CLOSE) {
    inflateEnd(&f->z);
    f->below.close();
    delete f;
    return bad ? QMDOC_ERR_INVALIDPARAM : 0;
  }
  if (bad) return QMDOC_ERR_INVALIDPARAM;
  // Without a buffer of its own the reader inflates straight into the caller's.
  if (!f->out) return inflateSome(f, buf, len);
  int given = 0;
  while (given < len) {
    if (f->start == f->end) {
      int r = inflateSome(f, f->out, kInflateWideOut);
      // Bytes already copied are returned first. The error is sticky, so the next call reports it.
      if (r <= 0) return given > 0 ? given : r;
      f->start = 0;
      f->end = r;
    }
    // If 768 bytes are waiting and 1000 are asked for, the first turn copies 768, the buffer is
    // refilled, and the second copies 232.
    int n = f->end - f->start < len - given ? f->end - f->start : len - given;
    memcpy(buf + given, f->out + f->start, static_cast<size_t>(n));
    f->start += n;
    given += n;
  }
  return given;
}

// ---- checksum writer and reader ----

struct ChecksumWriter {
  Stream below;
  Checksum sum;
  int type;
};

int checksumWriterFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* w = static_cast<ChecksumWriter*>(ctx);
  bool bad = badStreamArgs(ctx, buf, len);
  int result = bad ? QMDOC_ERR_INVALIDPARAM : len;
  if (!bad && len > 0) {
    w->sum.update(buf, static_cast<size_t>(len));
    int r = writeAll(w->below, buf, len, QMDOC_MODE_DATA);
    if (r != QMDOC_ERR_NOERROR) result = r;
  }
  if (w && mode == QMDOC_MODE_CLOSE) {
    if (w->type == QMDOC_CHECKSUM_RSA_SHA1_PKCS1) {
      // A writer has no private key: this type can only be read.
      w->below.close();
      result = QMDOC_ERR_INVALIDPARAM;
    } else {
      // Large enough for a SHA-1 digest, the 20 bytes that finish writes for that type.
      unsigned char trailer[20];
      int n = w->sum.finish(trailer);
      if (result >= 0) {
        // Sends the trailer and the close in one call, so the stream below must not be closed
        // again. After an earlier failure no trailer is written, and the stream is only closed.
        int r = writeAll(w->below, trailer, n, QMDOC_MODE_CLOSE);
        if (r != QMDOC_ERR_NOERROR) result = r;
      } else {
        w->below.close();
      }
    }
    delete w;
  }
  return result;
}

constexpr int kChecksumReadStep = 4096;
// Bounds `ring` and the scratch copy in checksumReaderFn; no checksum type may have a longer
// trailer.
constexpr int kMaxTrailer = 128;

struct ChecksumReader {
  Stream below;
  Checksum sum;
  int type;
  int trailer;  // N
  unsigned char ring[kMaxTrailer];  // the last N bytes, oldest first
  unsigned char publicKey[QMDOC_MAX_PUBLIC_KEY_LENGTH];
  int publicKeyLength;
  int publicKeyFlag;
  // Once set, doneResult answers later reads, so the checksum is finished only once and the source
  // isn't read past its end.
  bool done = false;
  int doneResult = 0;
  ~ChecksumReader() { wipe(publicKey, sizeof publicKey); }
};

// Runs when the source has ended, at which point `ring` holds exactly the trailer and the sum
// covers all bytes before it. A match returns 0, which the reader passes on as a normal end of
// data.
int checksumCompare(ChecksumReader* c) {
  unsigned char value[20];
  int n = c->sum.finish(value);
  if (c->type == QMDOC_CHECKSUM_RSA_SHA1_PKCS1) {
    if (c->publicKeyFlag != 0) return QMDOC_ERR_INVALIDPKEY;
    int r = verifyRsaSha1(c->publicKey, c->publicKeyLength, value, c->ring, c->trailer);
    return r == QMDOC_ERR_NOERROR ? 0 : r;
  }
  return memcmp(value, c->ring, static_cast<size_t>(n)) == 0 ? 0 : QMDOC_ERR_WRONGCHECKSUM;
}

// Content is handed out before the trailer can be checked, so a caller must read until it gets 0
// or an error to learn whether the checksum matched.
int checksumReaderFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* c = static_cast<ChecksumReader*>(ctx);
  bool bad = badStreamArgs(ctx, buf, len);
  if (c && mode == QMDOC_MODE_CLOSE) {
    c->below.close();
    delete c;
    return bad ? QMDOC_ERR_INVALIDPARAM : 0;
  }
  if (bad) return QMDOC_ERR_INVALIDPARAM;
  // Must come before the read: a request for 0 bytes would return 0 from below and be mistaken for
  // the end.
  if (len == 0) return 0;
  if (c->done) return c->doneResult;
  int want = len < kChecksumReadStep ? len : kChecksumReadStep;
  int r = c->below.call(buf, want, QMDOC_MODE_DATA);
  if (r < 0) {
    c->done = true;
    return c->doneResult = r;
  }
  if (r == 0) {
    c->done = true;
    return c->doneResult = checksumCompare(c);
  }
  // Hand out what is now more than N bytes from the end; keep the last N.
  int n = c->trailer;
  if (n > 0) {
    unsigned char joined[kMaxTrailer];
    // With N = 4, `ring` holding abcd and efghij just read, the caller gets abcdef and `ring`
    // becomes ghij. The new tail is saved first because the memmove overwrites it.
    if (r >= n) {
      memcpy(joined, buf + r - n, static_cast<size_t>(n));
      memmove(buf + n, buf, static_cast<size_t>(r - n));
      memcpy(buf, c->ring, static_cast<size_t>(n));
      memcpy(c->ring, joined, static_cast<size_t>(n));
    } else {
      // With N = 4, `ring` holding abcd and only ef read, the caller gets ab and `ring` becomes
      // cdef. In both cases the number handed out equals the number read.
      memcpy(joined, c->ring + r, static_cast<size_t>(n - r));
      memcpy(joined + n - r, buf, static_cast<size_t>(r));
      memcpy(buf, c->ring, static_cast<size_t>(r));
      memcpy(c->ring, joined, static_cast<size_t>(n));
    }
  }
  // Comes after the exchange, so the sum covers only bytes handed out and never the trailer.
  c->sum.update(buf, static_cast<size_t>(r));
  return r;
}

}  // namespace

int openCipherWriter(Stream below, const uint8_t* key, int keyLength, Stream* out) {
  return openCipher(below, key, keyLength, cipherWriterFn, out);
}

int openCipherReader(Stream below, const uint8_t* key, int keyLength, Stream* out) {
  return openCipher(below, key, keyLength, cipherReaderFn, out);
}

int openDeflateWriter(Stream below, Stream* out) {
  // The parentheses matter: they zero the z_stream, and with its allocator fields null zlib uses
  // its default allocator.
  auto* d = new (std::nothrow) Deflater();
  if (!d) {
    below.close();
    return QMDOC_ERR_OUTOFMEMORY;
  }
  // Level 9 is zlib's strongest compression. After a failed init there is no zlib state to end, so
  // deleting the object is enough.
  if (deflateInit(&d->z, 9) != Z_OK) {
    delete d;
    below.close();
    return QMDOC_ERR_ERROR;
  }
  d->below = below;
  out->ctx = d;
  out->fn = deflateWriterFn;
  return QMDOC_ERR_NOERROR;
}

int openInflateReader(Stream below, bool wideInput, int64_t limit, Stream* out) {
  auto* f = new (std::nothrow) Inflater();
  if (!f) {
    below.close();
    return QMDOC_ERR_OUTOFMEMORY;
  }
  if (inflateInit(&f->z) != Z_OK) {
    delete f;
    below.close();
    return QMDOC_ERR_ERROR;
  }
  if (wideInput) {
    f->out = new (std::nothrow) unsigned char[kInflateWideOut];
    if (!f->out) {
      // Needed here because inflateInit has already succeeded and the destructor doesn't release
      // zlib's state.
      inflateEnd(&f->z);
      delete f;
      below.close();
      return QMDOC_ERR_OUTOFMEMORY;
    }
    f->step = kInflateWideStep;
  }
  // A limit of zero or less becomes 0: an empty stream still passes, but the first inflated byte
  // is an error.
  f->limit = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  f->below = below;
  out->ctx = f;
  out->fn = inflateReaderFn;
  return QMDOC_ERR_NOERROR;
}

// A checksum layer of either direction over `below`, its sum begun; on
// failure `below` is closed and the error returned.
template <class Layer>
int newChecksumLayer(Stream below, int type, Layer** layer) {
  // Works for both layer types because each has `below`, `sum` and `type`; the caller fills in the
  // remaining fields.
  auto* l = new (std::nothrow) Layer();
  if (!l) {
    below.close();
    return QMDOC_ERR_OUTOFMEMORY;
  }
  int r = l->sum.init(type);
  if (r != QMDOC_ERR_NOERROR) {
    delete l;
    below.close();
    return r;
  }
  l->below = below;
  l->type = type;
  *layer = l;
  return QMDOC_ERR_NOERROR;
}

int openChecksumWriter(Stream below, int type, Stream* out) {
  ChecksumWriter* w = nullptr;
  int r = newChecksumLayer(below, type, &w);
  if (r != QMDOC_ERR_NOERROR) return r;
  out->ctx = w;
  out->fn = checksumWriterFn;
  return QMDOC_ERR_NOERROR;
}

int openChecksumReader(Stream below, int type, const uint8_t* publicKey, int publicKeyLength, int publicKeyFlag,
                       Stream* out) {
  // The key is copied into a fixed array, so its length is checked first. A null key is accepted
  // only with length 0.
  if (publicKeyLength < 0 || publicKeyLength > QMDOC_MAX_PUBLIC_KEY_LENGTH || (publicKeyLength && !publicKey)) {
    below.close();
    return QMDOC_ERR_INVALIDPARAM;
  }
  ChecksumReader* c = nullptr;
  int r = newChecksumLayer(below, type, &c);
  if (r != QMDOC_ERR_NOERROR) return r;
  // The type is known by now, since sum.init rejects unknown ones, so this isn't -1.
  c->trailer = trailerLength(type);
  if (publicKeyLength) memcpy(c->publicKey, publicKey, static_cast<size_t>(publicKeyLength));
  c->publicKeyLength = publicKeyLength;
  c->publicKeyFlag = publicKeyFlag;
  // The first N bytes, one at a time: a content shorter than its trailer is truncated.
  for (int k = 0; k < c->trailer; ++k) {
    // Fills `ring` before the first read, as checksumReaderFn relies on it being full. Content of
    // exactly N bytes is therefore an empty body with its trailer.
    r = readFull(c->below, c->ring + k, 1);
    if (r != QMDOC_ERR_NOERROR) {
      c->below.close();
      delete c;
      return r;
    }
  }
  out->ctx = c;
  out->fn = checksumReaderFn;
  return QMDOC_ERR_NOERROR;
}

bool isMemorySource(QMDocStreamFn fn) { return fn == memorySourceFn; }

// A failure here closes `below`, although closing a bound that was opened leaves it open.
int openBound(Stream below, int64_t limit, Stream* out) {
  auto* b = new (std::nothrow) Bound();
  if (!b) {
    below.close();
    return QMDOC_ERR_OUTOFMEMORY;
  }
  b->below = below;
  b->remaining = limit;
  out->ctx = b;
  out->fn = boundFn;
  return QMDOC_ERR_NOERROR;
}

}  // namespace hvda::qmdoc

// ---- the C interface of the stream ends ----

using namespace hvda::qmdoc;

extern "C" int qmdoc_openMemorySink(unsigned char** buffer, int* length, int growthStep, void** sinkContext,
                                    QMDocStreamFn* sinkFn) {
  if (!buffer || !length || growthStep <= 0 || !sinkContext || !sinkFn) return QMDOC_ERR_INVALIDPARAM;
  // Capacity starts at 0 and *buffer at null, so the first write allocates through realloc and the
  // caller releases the result with free. A pointer already in *buffer is overwritten, not freed.
  auto* s = new (std::nothrow) MemorySink{buffer, length, 0, growthStep};
  if (!s) return QMDOC_ERR_OUTOFMEMORY;
  *buffer = nullptr;
  *length = 0;
  *sinkContext = s;
  *sinkFn = memorySinkFn;
  return QMDOC_ERR_NOERROR;
}

extern "C" int qmdoc_openMemorySource(const unsigned char* bytes, int length, void** sourceContext,
                                      QMDocStreamFn* sourceFn) {
  // An empty source may have null bytes.
  if (length < 0 || (length > 0 && !bytes) || !sourceContext || !sourceFn) return QMDOC_ERR_INVALIDPARAM;
  auto* s = new (std::nothrow) MemorySource{bytes, length, 0};
  if (!s) return QMDOC_ERR_OUTOFMEMORY;
  *sourceContext = s;
  *sourceFn = memorySourceFn;
  return QMDOC_ERR_NOERROR;
}

extern "C" int qmdoc_openFileSource(const char* path, FILE** file, void** sourceContext, QMDocStreamFn* sourceFn) {
  // Binary mode prevents newline translation on platforms that do it, which would change the
  // document's bytes.
  return openFile(path, "rb", fileSourceFn, file, sourceContext, sourceFn);
}

extern "C" int qmdoc_openFileSink(const char* path, FILE** file, void** sinkContext, QMDocStreamFn* sinkFn) {
  // An existing file at this path is emptied when it is opened.
  return openFile(path, "wb", fileSinkFn, file, sinkContext, sinkFn);
}
