// The agent's end of the channel in the Vyx tests: a started wrapper "DA".
#pragma once

#include <gtest/gtest.h>

#include "modules/vyx_wrapper.h"

namespace vyxtest {

struct Agent {
  Halvorn::Common::CVyxWrapper wrapper{"DA", "DA"};
  Agent() {
    EXPECT_TRUE(wrapper.init());
    EXPECT_TRUE(wrapper.start());
  }
  ~Agent() { wrapper.shutdown(); }
  // The next queued item, waiting up to ten seconds for it.
  int pop(HVYXITEM* item) {
    for (int i = 0; i < 1000; ++i) {
      int kind = VyxPopCall(wrapper.service(), item);
      if (kind != VYX_POP_NONE) return kind;
      WaitForSingleObject(wrapper.serviceEvent(), 10);
    }
    return VYX_POP_NONE;
  }
};

}  // namespace vyxtest
