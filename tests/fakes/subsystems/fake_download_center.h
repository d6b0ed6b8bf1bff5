// Controls of the download-center stand-in (the ZorqAdaptor of software
// deployment) and the recorder of feature events (feature telemetry).
#pragma once

#include <string>
#include <vector>

namespace hvda::fakes {

struct DownloadCenterFile {
  std::string name;     // the name the agent asks for
  std::string version;  // its "Version" attribute ("" for none)
  std::string content;
};

// Files the download center holds, replacing those of the same name.
void putDownloadCenterFile(const DownloadCenterFile& file);
void removeDownloadCenterFile(const std::string& name);
// The adaptors' constructors throw while set.
void setDownloadCenterMissing(bool missing);
// getFileBody fails while set.
void setDownloadCenterBodyFails(bool fails);
// The file names asked for with getFileInfo and getFileBody, in order.
std::vector<std::string> downloadCenterInfoQueries();
std::vector<std::string> downloadCenterBodyQueries();
// The folders getFileBody was given.
std::vector<std::wstring> downloadCenterFolders();

struct RecordedFeatureEvent {
  std::wstring component, feature, name, text;
  int level = 0;
};
std::vector<RecordedFeatureEvent> featureEvents();

void resetDownloadCenter();

}  // namespace hvda::fakes
