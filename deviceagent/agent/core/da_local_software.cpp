// Local software management: an action file in the data folder's "SW_mgmt"
// folder that installs or uninstalls feature modules from files beside it.
#include <string>

#include "agent/core/da.h"
#include "agent/core/da_modules.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "platform/text.h"

namespace {

std::wstring fromThreadCodePage(const char* text) {
  return text != nullptr ? hvda::platform::fromAnsi(text) : std::wstring();
}

bool readFile(const std::wstring& path, CBlob& content) {
  return content.read(hvda::platform::toAnsi(path).c_str()) == da_result::kSuccess;
}

}  // namespace

int CDA::doLocalSWMgmt() {
  const char* scope = "CDA::doLocalSWMgmt";
  const std::wstring folder = getMSILogFolderPath() + L"\\SW_mgmt\\";
  const std::wstring actionFile = folder + L"SW_mgmt_action.xml";
  CBlob content;
  if (!readFile(actionFile, content)) return da_result::kGeneralFailure;
  std::string text(reinterpret_cast<const char*>(content.getData()), content.getSize());
  CXMLNode actions;
  // A file without any element (7: no text) holds no action and is handled.
  const int parsed = actions.parse(text.c_str());
  if (parsed != da_result::kSuccess && parsed != 7) {
    log(scope, LOG_ERROR, L"setSerial failed");
    return da_result::kGeneralFailure;
  }

  for (int i = 0; i < actions.getCount(); ++i) {
    CXMLValue* element = actions.getValueAt(i);
    const char* failure = nullptr;
    CXMLNode* action = nullptr;
    CXMLNode* descr = nullptr;
    const char* verb = nullptr;
    if (element == nullptr || std::string(element->getName()) != "SW_MGMT_ACTION") {
      failure = "Not a SW_MGMT_ACTION element";
    } else if (element->getType() != CXMLValue::KIND_NODE || (action = element->getChildNode()) == nullptr) {
      failure = "SW_MGMT_ACTION not XML node";
    } else if ((descr = action->getChildNode("SW_DESCR")) == nullptr) {
      failure = "SW_DESCR tag missing";
    } else if ((verb = action->getValue("ACTION")) == nullptr) {
      failure = "ACTION tag missing";
    } else if (std::string(verb) != "Install" && std::string(verb) != "Uninstall") {
      failure = "Unexpected action";
    }
    const char *name = nullptr, *moduleGuidText = nullptr, *fileName = nullptr, *clsidText = nullptr;
    if (failure == nullptr) {
      name = descr->getValue("NAME");
      moduleGuidText = descr->getValue("MV");
      fileName = descr->getValue("DSM_FILE_NAME");
      clsidText = descr->getValue("DSM_COM_CLSID");
      if (name == nullptr)
        failure = "NAME tag missing";
      else if (descr->getValue("VERSION") == nullptr)
        failure = "VERSION tag missing";
      else if (moduleGuidText == nullptr)
        failure = "MV tag missing";
      else if (fileName == nullptr)
        failure = "DSM_FILE_NAME tag missing";
      else if (clsidText == nullptr)
        failure = "DSM_COM_CLSID tag missing";
    }
    CGUID moduleGuid, clsid;
    if (failure == nullptr && (!moduleGuid.set(moduleGuidText) || !clsid.set(clsidText)))
      failure = "MV or DSM_COM_CLSID is not a GUID";
    if (failure != nullptr) {
      log(scope, LOG_ERROR, L"%S", failure);
      return da_result::kGeneralFailure;
    }

    const std::wstring moduleFileName = fromThreadCodePage(fileName);
    // The file must lie in the "SW_mgmt" folder itself: a name that is not one
    // plain file name could read any file of the machine as a module.
    if (!isPlainFileName(moduleFileName)) {
      log(scope, LOG_ERROR, L"Module file name is not a plain file name, refused: %s", moduleFileName.c_str());
      return da_result::kGeneralFailure;
    }
    CBlob module;
    if (!readFile(folder + moduleFileName, module)) {
      log(scope, LOG_ERROR, L"Failed to read DSM file: %S", fileName);
      return da_result::kGeneralFailure;
    }

    CSerializedMessage error;
    if (std::string(verb) == "Install") {
      log(scope, LOG_DEBUG, L"Execute install SW mgmt action");
      CBlob signature;
      const bool haveSignature = readFile(folder + moduleFileName + L".p7s", signature);
      if (installModule(module, haveSignature ? &signature : nullptr, moduleGuid, clsid, fromThreadCodePage(name),
                        error) != da_result::kSuccess) {
        log(scope, LOG_ERROR, L"Failed to install DSM");
        return da_result::kGeneralFailure;
      }
      log(scope, LOG_DEBUG, L"Install SW mgmt action OK");
    } else {
      log(scope, LOG_DEBUG, L"Execute uninstall SW mgmt action");
      if (uninstallSoftware(moduleGuid, CBlob(), error) != da_result::kModuleTakenDown) {
        log(scope, LOG_ERROR, L"Uninstall failed");
        return da_result::kGeneralFailure;
      }
      log(scope, LOG_DEBUG, L"Uninstall SW mgmt action OK");
    }
  }

  const std::wstring handled = actionFile + L"_HANDLED";
  if (MoveFileExW(actionFile.c_str(), handled.c_str(), MOVEFILE_REPLACE_EXISTING) == FALSE)
    log(scope, LOG_ERROR, L"MoveFile failed");
  return da_result::kSuccess;
}
