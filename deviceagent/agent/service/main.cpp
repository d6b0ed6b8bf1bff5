// The hvda executable: its arguments become the command line of the entry.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/service/win_main.h"

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  const int result = WinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), 1);
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads may still run (the RPC server, detached workers): they must not meet
  // the library state that static destruction would release.
  _exit(result & 0xFF);
}
