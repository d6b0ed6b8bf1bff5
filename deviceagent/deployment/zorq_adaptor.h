// The download-center client of software deployment: finds a file of the
// maker's download center by release and file name and downloads it.
#pragma once

#include <map>
#include <string>

// One file of the download center.
struct ZorqFileInfo {
  std::string fileName;
  std::string downloadUrl;
  std::map<std::string, std::string> attributes;  // "Version", "FileSize", ...
};

class ZorqAdaptor {
 public:
  // The client for one product ("Corvane Upgradeability"); throws std::exception
  // when the download library cannot be used.
  explicit ZorqAdaptor(const std::wstring& product);
  virtual ~ZorqAdaptor();
  ZorqAdaptor(const ZorqAdaptor&) = delete;
  ZorqAdaptor& operator=(const ZorqAdaptor&) = delete;

  // True when the file was found, with its record.
  bool getFileInfo(const std::string& release, const std::string& fileName, ZorqFileInfo& info);
  // Downloads the file into the folder and reads it whole; true on success.
  bool getFileBody(const ZorqFileInfo& info, const std::wstring& folder, std::string& content);

 private:
  struct State;
  State* m_state;
};
