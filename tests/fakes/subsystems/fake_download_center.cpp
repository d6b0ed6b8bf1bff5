// The download-center stand-in: files held in memory, written into the
// caller's folder on download as the real client does; and the feature
// telemetry's event store as a recorder.
#include "fakes/subsystems/fake_download_center.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "agent/core/da.h"
#include "common/blob.h"
#include "deployment/zorq_adaptor.h"
#include "platform/text.h"

namespace hvda::fakes {
namespace {

struct State {
  std::mutex lock;
  std::map<std::string, DownloadCenterFile> files;
  bool missing = false;
  bool bodyFails = false;
  std::vector<std::string> infoQueries;
  std::vector<std::string> bodyQueries;
  std::vector<std::wstring> folders;
  std::vector<RecordedFeatureEvent> events;
};

State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

void putDownloadCenterFile(const DownloadCenterFile& file) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().files[file.name] = file;
}

void removeDownloadCenterFile(const std::string& name) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().files.erase(name);
}

void setDownloadCenterMissing(bool missing) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().missing = missing;
}

void setDownloadCenterBodyFails(bool fails) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().bodyFails = fails;
}

std::vector<std::string> downloadCenterInfoQueries() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().infoQueries;
}

std::vector<std::string> downloadCenterBodyQueries() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().bodyQueries;
}

std::vector<std::wstring> downloadCenterFolders() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().folders;
}

std::vector<RecordedFeatureEvent> featureEvents() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().events;
}

void resetDownloadCenter() {
  std::lock_guard<std::mutex> guard(state().lock);
  State& s = state();
  s.files.clear();
  s.missing = s.bodyFails = false;
  s.infoQueries.clear();
  s.bodyQueries.clear();
  s.folders.clear();
  s.events.clear();
}

}  // namespace hvda::fakes

using hvda::fakes::state;

struct ZorqAdaptor::State {};

ZorqAdaptor::ZorqAdaptor(const std::wstring&) : m_state(nullptr) {
  {
    std::lock_guard<std::mutex> guard(state().lock);
    if (state().missing) throw std::runtime_error("Failed to load ZORQ library");
  }
  m_state = new State;
}

ZorqAdaptor::~ZorqAdaptor() { delete m_state; }

bool ZorqAdaptor::getFileInfo(const std::string&, const std::string& fileName, ZorqFileInfo& info) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().infoQueries.push_back(fileName);
  auto found = state().files.find(fileName);
  if (found == state().files.end()) return false;
  info.fileName = fileName;
  info.downloadUrl = "https://dc.example.test/" + fileName;
  info.attributes = {{"FileName", fileName}};
  if (!found->second.version.empty()) info.attributes["Version"] = found->second.version;
  return true;
}

bool ZorqAdaptor::getFileBody(const ZorqFileInfo& info, const std::wstring& folder, std::string& content) {
  std::string body;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    state().bodyQueries.push_back(info.fileName);
    state().folders.push_back(folder);
    auto found = state().files.find(info.fileName);
    if (state().bodyFails || found == state().files.end()) return false;
    body = found->second.content;
  }
  // Downloaded into the folder and read back, as the real client does.
  CBlob file;
  if (file.assign(reinterpret_cast<const BYTE*>(body.data()), static_cast<DWORD>(body.size())) != 0) return false;
  const std::string path = hvda::platform::nativePath(folder + L"\\" + hvda::platform::fromUtf8(info.fileName));
  if (file.write(path.c_str()) != 0) return false;
  CBlob read;
  if (read.read(path.c_str()) != 0) return false;
  content.assign(reinterpret_cast<const char*>(read.getData()), read.getSize());
  return true;
}

void CDA::logFeatureEvent(const wchar_t* component, const wchar_t* feature, int level, const wchar_t* name,
                          const wchar_t* text) {
  std::lock_guard<std::mutex> guard(state().lock);
  auto text_ = [](const wchar_t* t) { return t != nullptr ? std::wstring(t) : std::wstring(); };
  state().events.push_back({text_(component), text_(feature), text_(name), text_(text), level});
}
