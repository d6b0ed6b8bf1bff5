// Inside the Vyx stand-in: the item record and the frames between processes
// (vyx_wire.md describes the bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/maker/vyx.h"

struct VyxItem {
  std::atomic<long> refs{1};
  int type = VYX_TYPE_NONE;
  int32_t number = 0;
  SYSTEMTIME time{};
  std::string bytes;                                      // string, blob and cargo
  std::vector<std::pair<std::string, VyxItem*>> entries;  // map (keys unique, in order set)
  std::vector<VyxItem*> items;                            // list
  // Who sent it, for a received item.
  bool received = false;
  DWORD senderUid = 0, senderPid = 0;
};

namespace hvda::platform::vyx {

enum FrameKind : uint8_t { kAdvise = 2, kUpdate = 3, kCall = 4, kQuery = 5, kReply = 6, kHello = 7 };

constexpr uint32_t kMaxFrameSize = 16u << 20;  // the body, after the length
constexpr int kMaxDepth = 32;

struct Frame {
  int kind = 0;
  std::string service;        // the service addressed
  std::string sourceSink;     // where a reply goes: the sender's sink ...
  std::string sourceService;  // ... and service
  HVYXITEM name = nullptr, cookie = nullptr, item = nullptr;
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();
};

// The whole frame, its length first; empty when an item cannot be written.
std::string encodeFrame(int kind, const std::string& service, const std::string& sourceSink,
                        const std::string& sourceService, HVYXITEM name, HVYXITEM cookie, HVYXITEM item);
// One frame's body (the bytes after the length); false when it is malformed.
bool decodeFrame(const uint8_t* data, size_t size, Frame* frame);

}  // namespace hvda::platform::vyx
