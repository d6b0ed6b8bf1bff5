#include "platform/maker/vyx_wire.h"

#include <cstring>

namespace hvda::platform::vyx {

Frame::~Frame() {
  VyxReleaseItem(name);
  VyxReleaseItem(cookie);
  VyxReleaseItem(item);
}

namespace {

void put8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void put16(std::string& out, uint16_t v) {
  put8(out, static_cast<uint8_t>(v));
  put8(out, static_cast<uint8_t>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

bool putShortText(std::string& out, const std::string& text) {
  if (text.size() > 0xFFFF) return false;
  put16(out, static_cast<uint16_t>(text.size()));
  out += text;
  return true;
}

bool putItem(std::string& out, const VyxItem* item, int depth) {
  if (item == nullptr || depth > kMaxDepth) return false;
  put8(out, static_cast<uint8_t>(item->type));
  switch (item->type) {
    case VYX_TYPE_INT:
      put32(out, static_cast<uint32_t>(item->number));
      return true;
    case VYX_TYPE_SYSTEMTIME: {
      const WORD* w = &item->time.wYear;
      for (int i = 0; i < 8; ++i) put16(out, w[i]);
      return true;
    }
    case VYX_TYPE_STRING:
    case VYX_TYPE_BLOB:
    case VYX_TYPE_CARGO:
      if (item->bytes.size() > kMaxFrameSize) return false;
      put32(out, static_cast<uint32_t>(item->bytes.size()));
      out += item->bytes;
      return true;
    case VYX_TYPE_MAP:
      put32(out, static_cast<uint32_t>(item->entries.size()));
      for (const auto& [key, value] : item->entries)
        if (!putShortText(out, key) || !putItem(out, value, depth + 1)) return false;
      return true;
    case VYX_TYPE_LIST:
      put32(out, static_cast<uint32_t>(item->items.size()));
      for (const VyxItem* value : item->items)
        if (!putItem(out, value, depth + 1)) return false;
      return true;
    default:
      return false;
  }
}

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : m_p(p), m_end(p + n) {}
  size_t left() const { return static_cast<size_t>(m_end - m_p); }
  bool get8(uint8_t& v) {
    if (left() < 1) return false;
    v = *m_p++;
    return true;
  }
  bool get16(uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<uint16_t>(m_p[0] | (m_p[1] << 8));
    m_p += 2;
    return true;
  }
  bool get32(uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<uint32_t>(m_p[0]) | (static_cast<uint32_t>(m_p[1]) << 8) | (static_cast<uint32_t>(m_p[2]) << 16) |
        (static_cast<uint32_t>(m_p[3]) << 24);
    m_p += 4;
    return true;
  }
  bool bytes(size_t n, std::string& out) {
    if (left() < n) return false;
    out.assign(reinterpret_cast<const char*>(m_p), n);
    m_p += n;
    return true;
  }
  bool shortText(std::string& out) {
    uint16_t n = 0;
    return get16(n) && bytes(n, out);
  }

 private:
  const uint8_t* m_p;
  const uint8_t* m_end;
};

// The item at the reader, or null when the bytes there are no item. Counts
// are checked against the bytes left before anything is made for them.
VyxItem* getItem(Reader& r, int depth) {
  uint8_t type = 0;
  if (depth > kMaxDepth || !r.get8(type)) return nullptr;
  VyxItem* item = new VyxItem;
  item->type = type;
  bool ok = false;
  switch (type) {
    case VYX_TYPE_INT: {
      uint32_t v = 0;
      ok = r.get32(v);
      item->number = static_cast<int32_t>(v);
      break;
    }
    case VYX_TYPE_SYSTEMTIME: {
      WORD* w = &item->time.wYear;
      ok = true;
      for (int i = 0; i < 8 && ok; ++i) ok = r.get16(w[i]);
      break;
    }
    case VYX_TYPE_STRING:
    case VYX_TYPE_BLOB:
    case VYX_TYPE_CARGO: {
      uint32_t n = 0;
      ok = r.get32(n) && r.bytes(n, item->bytes);
      // A string holds no NUL: it is read back as a C text.
      if (ok && type == VYX_TYPE_STRING && item->bytes.find('\0') != std::string::npos) ok = false;
      break;
    }
    case VYX_TYPE_MAP: {
      uint32_t n = 0;
      // Every entry takes three bytes at least (key length, type).
      ok = r.get32(n) && n <= r.left() / 3;
      for (uint32_t i = 0; ok && i < n; ++i) {
        std::string key;
        VyxItem* value = nullptr;
        ok = r.shortText(key) && (value = getItem(r, depth + 1)) != nullptr;
        if (!ok) break;
        bool duplicate = false;
        for (const auto& entry : item->entries) duplicate = duplicate || entry.first == key;
        if (duplicate) {
          VyxReleaseItem(value);
          ok = false;
          break;
        }
        item->entries.emplace_back(std::move(key), value);
      }
      break;
    }
    case VYX_TYPE_LIST: {
      uint32_t n = 0;
      ok = r.get32(n) && n <= r.left();
      for (uint32_t i = 0; ok && i < n; ++i) {
        VyxItem* value = getItem(r, depth + 1);
        ok = value != nullptr;
        if (ok) item->items.push_back(value);
      }
      break;
    }
    default:
      break;
  }
  if (!ok) {
    VyxReleaseItem(item);
    return nullptr;
  }
  return item;
}

}  // namespace

std::string encodeFrame(int kind, const std::string& service, const std::string& sourceSink,
                        const std::string& sourceService, HVYXITEM name, HVYXITEM cookie, HVYXITEM item) {
  std::string body;
  put8(body, 'V');
  put8(body, 1);
  put8(body, static_cast<uint8_t>(kind));
  if (!putShortText(body, service) || !putShortText(body, sourceSink) || !putShortText(body, sourceService))
    return std::string();
  uint8_t flags = (name ? 1 : 0) | (cookie ? 2 : 0) | (item ? 4 : 0);
  put8(body, flags);
  if ((name && !putItem(body, name, 0)) || (cookie && !putItem(body, cookie, 0)) || (item && !putItem(body, item, 0)))
    return std::string();
  if (body.size() > kMaxFrameSize) return std::string();
  std::string frame;
  put32(frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

bool decodeFrame(const uint8_t* data, size_t size, Frame* frame) {
  Reader r(data, size);
  uint8_t magic = 0, version = 0, kind = 0, flags = 0;
  if (!r.get8(magic) || magic != 'V' || !r.get8(version) || version != 1 || !r.get8(kind)) return false;
  if (kind < kAdvise || kind > kHello) return false;
  frame->kind = kind;
  if (!r.shortText(frame->service) || !r.shortText(frame->sourceSink) || !r.shortText(frame->sourceService) ||
      !r.get8(flags) || (flags & ~7u) != 0)
    return false;
  if ((flags & 1) && (frame->name = getItem(r, 0)) == nullptr) return false;
  if ((flags & 2) && (frame->cookie = getItem(r, 0)) == nullptr) return false;
  if ((flags & 4) && (frame->item = getItem(r, 0)) == nullptr) return false;
  return r.left() == 0;
}

}  // namespace hvda::platform::vyx
