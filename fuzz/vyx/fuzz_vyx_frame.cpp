// The Vyx frame decoder on arbitrary bytes: a frame decodes or is refused,
// never crashes, overruns or allocates a count it reads; what decodes writes
// back to a frame that decodes to the same items.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/maker/vyx_wire.h"

namespace vyx = hvda::platform::vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyx::Frame frame;
  if (!vyx::decodeFrame(data, size, &frame)) return 0;
  std::string again = vyx::encodeFrame(frame.kind, frame.service, frame.sourceSink, frame.sourceService, frame.name,
                                       frame.cookie, frame.item);
  if (again.size() < 4) std::abort();
  vyx::Frame back;
  if (!vyx::decodeFrame(reinterpret_cast<const uint8_t*>(again.data() + 4), again.size() - 4, &back)) std::abort();
  if (back.kind != frame.kind || back.service != frame.service || back.sourceSink != frame.sourceSink) std::abort();
  for (auto [a, b] :
       {std::pair{frame.name, back.name}, std::pair{frame.cookie, back.cookie}, std::pair{frame.item, back.item}})
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && VyxIsMatch(a, b) != 1)) std::abort();
  HVYXITEM printed = VyxCreateFormatted(frame.item);
  VyxReleaseItem(printed);
  return 0;
}
