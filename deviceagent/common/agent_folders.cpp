#include "common/agent_folders.h"

#include <string>

#include "common/stelvane_log.h"
#include "platform/private_files.h"

bool checkAgentFolders() {
  bool ok = true;
  for (const std::string& problem : hvda::platform::prepareMachineFolders()) {
    log("checkAgentFolders", LOG_ERROR, L"Folder refused: %S", problem.c_str());
    ok = false;
  }
  // The log refuses its own folder (and says so on the standard error) when
  // others could change it; the service does not run without its log either.
  const std::wstring& logPath = CStelvaneLog::getInstance().logPath();
  size_t cut = logPath.find_last_of(L"\\/");
  if (cut != std::wstring::npos) {
    std::string problem;
    if (hvda::platform::checkPrivateFolder(logPath.substr(0, cut).c_str(), &problem) != ERROR_SUCCESS) {
      log("checkAgentFolders", LOG_ERROR, L"Folder refused: %S", problem.c_str());
      ok = false;
    }
  }
  return ok;
}
