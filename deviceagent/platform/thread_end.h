// Ends a bridging thread of the layer that has been told to stop: joined, or
// detached when the thread ends itself (a cancel from inside its own callback),
// since a thread cannot join itself.
#pragma once

#include <thread>

namespace hvda::platform {

inline void endStoppedThread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace hvda::platform
